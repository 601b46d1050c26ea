/* A small expression evaluator on the math library of ulib.mod. */
#ifndef EXAMPLES_CALC_H
#define EXAMPLES_CALC_H

/* Evaluates pExpr: numbers (12, 0.5, 1e3), + - * / % ^ (power, to the
 * right), unary minus, parentheses, the constants pi and e and the
 * functions sqrt sin cos tan log2 ln exp floor ceil abs. Returns 0 with the
 * value at pResult, or 1 with a one-line reason in pError (at least 128
 * bytes). */
int calc_eval(const char* pExpr, double* pResult, char* pError);
/* The value as text in pOut (at least 40 bytes): at most 10 decimals,
 * without trailing zeros; "inf", "-inf", "nan". */
void calc_format(double x, char* pOut);

#endif /* EXAMPLES_CALC_H */
