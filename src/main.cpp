#include <cstdio>

int main() {
  std::fputs("quillmar " QUILLMAR_VERSION "\n", stdout);
  return 0;
}
