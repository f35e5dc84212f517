// Engine demo: runs small circuits on the state-vector engine and prints their probabilities.
#include <cstdio>

int main() {
  std::puts("engine demo: the engine is not built yet");
  return 0;
}
