/*
 * Reads the steady, CLOCK_MONOTONIC and system clocks, and converts between UTC calendar fields,
 * "YYYY-MM-DDTHH:MM:SS" texts and nanoseconds since the epoch. nowNs, nowUs and nowMs all scale
 * one steady_clock reading. parseIsoTime and makeTimestamp both end in utcToNs, which fills a
 * cleared struct tm and hands it to timegm. formatDuration and formatIsoTime build their texts
 * with safeSnprintf in fixed stack buffers.
 */
#include "shared/UtilsTime.h"

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "shared/UtilsText.h"

namespace Utils {

namespace {

// The steady clock's origin is arbitrary, so only differences between these readings mean
// anything.
int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr int64_t kNsPerSecond = 1000000000;

// timegm of a broken-down UTC time whose fields other than these are 0, in nanoseconds.
int64_t utcToNs(int year, int month, int day, int hour, int minute, int second) {
  // The year counts from 1900 and the month from 0, as struct tm expects: parseIsoTime passes
  // strptime's fields unchanged, and makeTimestamp converts its calendar values first.
  struct tm fields;
  memset(&fields, 0, sizeof(fields));
  fields.tm_year = year;
  fields.tm_mon = month;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  fields.tm_isdst = -1;
  return static_cast<int64_t>(timegm(&fields)) * kNsPerSecond;
}

}  // namespace

uint64_t nowNs() { return static_cast<uint64_t>(steadyNs()); }

int64_t nowUs() { return steadyNs() / 1000; }

int64_t nowMs() { return steadyNs() / 1000000; }

uint64_t monotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Whole seconds become milliseconds, and the nanosecond part is truncated to whole milliseconds.
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

int64_t wallClockMs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count() /
         1000000;
}

std::string formatDuration(uint64_t seconds) {
  struct Unit {
    uint64_t seconds;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{31536000, "year"}, {604800, "week"}, {86400, "day"},
                                    {3600, "hour"},     {60, "minute"},   {1, "second"}};
  std::string result;
  uint64_t rest = seconds;
  // Units larger than the remaining seconds are skipped, so no zero counts appear; e.g. 90061
  // gives "1 day, 1 hour, 1 minute, 1 second".
  for (const Unit& unit : kUnits) {
    if (rest < unit.seconds) continue;
    const uint64_t count = rest / unit.seconds;
    rest %= unit.seconds;
    char part[64];
    // The separator goes before every part but the first, and "s" is added for every count other
    // than 1.
    safeSnprintf(part, sizeof(part), "%s%lu %s%s", result.empty() ? "" : ", ",
                 static_cast<unsigned long>(count), unit.name, count == 1 ? "" : "s");
    result += part;
  }
  return result;
}

std::string formatIsoTime(int64_t nanosecondsSinceEpoch) {
  // Integer division truncates toward zero, so for negative inputs the second is rounded toward
  // the epoch; e.g. -1 gives second 0.
  const time_t seconds = static_cast<time_t>(nanosecondsSinceEpoch / kNsPerSecond);
  // gmtime_r rather than the shared gmtime buffer, so concurrent callers are safe.
  struct tm fields;
  // A time that gmtime_r cannot convert gives the empty text.
  if (gmtime_r(&seconds, &fields) == nullptr) return std::string();
  char text[64];
  safeSnprintf(text, sizeof(text), "%04u-%02u-%02uT%02u:%02u:%02u.000Z",
               static_cast<unsigned>(fields.tm_year + 1900),
               static_cast<unsigned>(fields.tm_mon + 1), static_cast<unsigned>(fields.tm_mday),
               static_cast<unsigned>(fields.tm_hour), static_cast<unsigned>(fields.tm_min),
               static_cast<unsigned>(fields.tm_sec));
  return text;
}

int64_t parseIsoTime(const char* text) {
  if (text == nullptr) return 0;
  // Cleared first: fields that the text does not supply count as 0 instead of stack garbage.
  struct tm parsed;
  memset(&parsed, 0, sizeof(parsed));
  strptime(text, "%Y-%m-%dT%H:%M:%S", &parsed);
  // E.g. "1970-01-01T00:00:01" yields year 70, month 0, day 1 and second 1, hence 1000000000.
  return utcToNs(parsed.tm_year, parsed.tm_mon, parsed.tm_mday, parsed.tm_hour, parsed.tm_min,
                 parsed.tm_sec);
}

int64_t makeTimestamp(uint32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute,
                      uint32_t second) {
  // E.g. (1970, 1, 1, 0, 0, 1) becomes (70, 0, 1, 0, 0, 1), giving 1000000000 like the matching
  // text.
  return utcToNs(static_cast<int>(year) - 1900, static_cast<int>(month) - 1, static_cast<int>(day),
                 static_cast<int>(hour), static_cast<int>(minute), static_cast<int>(second));
}

}  // namespace Utils
