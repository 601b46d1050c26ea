/* Formatted output. Included by <quoll.h>.
 *
 * A directive is %, then optionally "-" (left-justify), then optionally "0"
 * (pad with zeros), then a decimal width, then one conversion: d (signed),
 * u, x and X (both upper-case hex), o, b (binary), c, s. There is no
 * precision, length modifier, "*", "+", " " or "#". The width is a minimum
 * and a maximum: longer text is cut at its end. A minus sign goes before
 * any padding and takes one column; a left-justified field is padded on
 * its right with the pad character, "0" included. Every directive takes one
 * 32-bit argument, an unrecognised conversion too (it shows its own
 * character); only "%%", directly after the "%", takes none. %s of a null
 * pointer shows "(null)". A format that ends inside a directive drops it. */
#ifndef QUOLL_FORMAT_H
#define QUOLL_FORMAT_H

#ifdef __cplusplus
extern "C" {
#endif

/* Formats into pS, which must have room, and returns the number of
 * characters written without the NUL. */
int sprintf(char* pS, const char* pFmt, ...);

/* Formats and shows the text on the program's console; returns the
 * kernel's result. A text of more than 1023 characters is shown in pieces
 * of at most 1023: the result is then the sum of the pieces' results, or
 * the first failure, after which the rest is not shown. */
int printf(const char* pFormat, ...);

#ifdef __cplusplus
}
#endif

#endif /* QUOLL_FORMAT_H */
