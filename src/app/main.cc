#include <cstdio>
int main() { std::puts("tovra"); }
