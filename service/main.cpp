#include "service/Service.h"

int main(int argc, char** argv) { return runService(argc, argv); }
