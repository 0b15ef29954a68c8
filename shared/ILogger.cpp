#include "ILogger.h"

ILogger* g_logger = nullptr;

ILogger::~ILogger() { delete[] prefixText; }
