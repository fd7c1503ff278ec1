// Started with standard input closed, says whether it found it closed (exit
// 0) or open (exit 1). An emulator started through binfmt_misc may hold the
// program's own file on descriptor 0, which the tests of a closed standard
// input must know.
#include <fcntl.h>

int main() { return ::fcntl(0, F_GETFD) == -1 ? 0 : 1; }
