/*
 * Hands the arguments to app::Run; returning from it exits with 0.
 */
#include "app/startup.h"

int main(int argc, char** argv) { app::Run(argc, argv); }
