/* Console, keyboard and clock. Included by <quoll.h>.
 *
 * The screen is 80 columns (0-79) by 25 rows (0-24) of character cells with
 * one cursor. printf's text goes on at the cursor: a character fills the
 * cursor's cell and moves it right, to the next row after column 79; LF
 * goes to column 0 of the next row, CR to column 0, BS one column left, TAB
 * to the next multiple of 8; below the last row the screen scrolls up. */
#ifndef QUOLL_CONSOLE_H
#define QUOLL_CONSOLE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Key codes that getch returns besides the characters themselves. */
#define KEY_BACKSPACE 8
#define KEY_TAB 9
#define KEY_ENTER 13
#define KEY_ESC 27
#define KEY_HOME 0xA1
#define KEY_PAGE_UP 0xA2
#define KEY_DELETE 0xA3
#define KEY_END 0xA4
#define KEY_PAGE_DOWN 0xA5
#define KEY_LEFT 0xA6
#define KEY_RIGHT 0xA7
#define KEY_UP 0xA8
#define KEY_DOWN 0xA9

/* Bits of the control-key state that getch_ex stores: the modifiers held
 * with the key. A control character (Ctrl and a letter gives 1 to 26, but
 * 8, 9 and 13 are Backspace, Tab and Enter) comes with CTRL_KEY_CTRL. */
#define CTRL_KEY_SHIFT 1
#define CTRL_KEY_CTRL 2
#define CTRL_KEY_ALT 4

/* The record that get_time fills: eight 32-bit words. */
typedef struct {
  uint32_t dwYear;        /* e.g. 2024 */
  uint32_t dwMonth;       /* 1 to 12 */
  uint32_t dwDay;         /* 1 to 31 */
  uint32_t dwHour;        /* 0 to 23 */
  uint32_t dwMinute;      /* 0 to 59 */
  uint32_t dwSecond;      /* 0 to 59 */
  uint32_t dwMilliSecond; /* 0 to 999 */
  uint32_t dwDayOfWeek;   /* 0 (Sunday) to 6 (Saturday) */
} SYS_TIME;

/* Whether the display is in graphics mode: 0 on a text console. */
int is_gui_mode(void);
/* Moves the cursor to column nX, row nY; the kernel's result (0, or -1 for
 * a place outside the screen). */
int set_xy(int nX, int nY);
/* Stores the cursor's column at pX and its row at pY. */
int get_xy(int* pX, int* pY);
/* Erases row nY from column nX to its end; returns 0. */
int del_line(int nX, int nY);

/* Waits for the next key and returns its code. */
int getch(void);
/* As getch, and stores the control-key state (CTRL_KEY_ bits) at pCtrlKey. */
int getch_ex(int* pCtrlKey);
/* 1 when a key is waiting, else 0. */
int kbhit(void);
/* Fills *pT with the current date and time; 0, or -1 for a bad pointer. */
int get_time(SYS_TIME* pT);

/* Lets the user edit the line pStr in place at the cursor and returns 0
 * when Enter is pressed. pStr's text is the starting text; it may grow to
 * nSize characters, so the buffer must hold nSize + 1 bytes. Keys: the
 * characters insert, Backspace and Delete remove, Home, End, Left and
 * Right move, Esc empties the line, Tab inserts a space. A text longer than
 * the rest of the screen row scrolls sideways. */
int input_str(char* pStr, int nSize);
/* As input_str, showing one '*' for each character. */
int input_pass(char* pStr, int nSize);

#ifdef __cplusplus
}
#endif

#endif /* QUOLL_CONSOLE_H */
