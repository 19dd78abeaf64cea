#include "harness.hpp"

int main(int argc, char** argv) { return ui_testing::run(argc, argv); }
