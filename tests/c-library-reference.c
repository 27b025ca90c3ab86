/* A C program that uses the C library symbols the program uses, and nothing
   else: c-library-only writes them into symbols.h, each SYMBOL(name) on a line,
   and builds this as the program was built. */
#define SYMBOL(name) extern char name[];
#include "symbols.h"
#undef SYMBOL

#define SYMBOL(name) name,
void *const used[] = {
#include "symbols.h"
    0};

/* Read through a volatile pointer, no entry can be optimised away. */
int main(void) {
  void *const *volatile at = used;
  int n = 0;
  while (at[n] != 0)
    n++;
  return n == 0;
}
