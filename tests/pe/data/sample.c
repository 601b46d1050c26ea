/* A small module in the shape of a Quoll one: exports listed out of order
 * in sample.def, a file-local function, and data and code that hold
 * absolute addresses, so the image carries base relocations. */

static int counter = 5;
int *counter_ptr = &counter;
const char *greeting = "hello";

__attribute__((noinline)) static int scale(int a) { return a * 3 + counter; }

int zeta(int a) { return scale(a) + 1; }
int alpha(int a) { return *counter_ptr + a; }
int mid(void) { return 7; }
int module_main(unsigned handle) {
  (void)handle;
  return 0;
}
