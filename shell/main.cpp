/*
 * Program entry point; hands all control to run_app.
 */
#include "app.h"

int main() { vellor::run_app(); }
