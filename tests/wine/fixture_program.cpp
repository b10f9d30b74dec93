// The program that the code-signature fixtures carry: prints one line and exits 0, so a test
// can also run the accepted one.
#include <cstdio>

int main() {
  std::puts("code-signing fixture ran");
  return 0;
}
