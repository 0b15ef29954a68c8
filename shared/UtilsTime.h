#pragma once

// Clock readings and text forms of durations and UTC timestamps.
//
// Deadlines, intervals, time-outs and measured durations use the steady clock (nowNs, nowUs,
// nowMs, monotonicMs), whose origin is arbitrary: its readings are only ever subtracted from one
// another. Only timestamps written for people or files use the wall clock (wallClockMs).
//
// Thread safety: every function may be called from any thread.

#include <cstdint>
#include <string>

namespace Utils {

// Steady clock in nanoseconds.
uint64_t nowNs();
// Steady clock in microseconds (truncating).
int64_t nowUs();
// Steady clock in milliseconds (truncating).
int64_t nowMs();
// CLOCK_MONOTONIC in milliseconds.
uint64_t monotonicMs();
// Wall clock: milliseconds since 1970-01-01 UTC (truncating).
int64_t wallClockMs();

// "1 hour, 1 minute, 1 second" for 3661; years count 365 days. 0 gives the empty text.
std::string formatDuration(uint64_t seconds);

// "1970-01-01T00:00:01.000Z" for 1999999999: UTC, sub-second part dropped.
std::string formatIsoTime(int64_t nanosecondsSinceEpoch);

// Nanoseconds since the epoch of a UTC "YYYY-MM-DDTHH:MM:SS" text; anything after the seconds is
// ignored, and fields the text does not supply count as 0. A null text gives 0.
int64_t parseIsoTime(const char* text);

// Nanoseconds since the epoch of a UTC date and time (month 1-12).
int64_t makeTimestamp(uint32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute,
                      uint32_t second);

}  // namespace Utils
