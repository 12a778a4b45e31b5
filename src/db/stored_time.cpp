// The two text forms of stored points in time.
#include <fmt/format.h>

#include <ctime>

#include "core/time_text.h"
#include "db/database.h"

namespace db {
namespace {

// A small cursor over a time text.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool Done() const { return pos_ == s_.size(); }
  bool Peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  // Moves on only when the character matches, so callers can try '+' and then '-' at the same
  // place.
  bool Take(char c) {
    if (!Peek(c)) return false;
    ++pos_;
    return true;
  }
  // Reads exactly n digits and accepts no sign or space. The cursor stays put on failure, though
  // value may already have changed.
  bool Digits(size_t n, int& value) {
    if (pos_ + n > s_.size()) return false;
    value = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s_[pos_ + i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    pos_ += n;
    return true;
  }
  // An optional "." with one to nine digits, as nanoseconds.
  bool Fraction(int64_t& nanos) {
    // A missing fraction succeeds with zero, but a lone "." or a tenth digit fails.
    nanos = 0;
    if (!Take('.')) return true;
    size_t n = 0;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      if (++n > 9) return false;
      nanos = nanos * 10 + (s_[pos_++] - '0');
    }
    if (n == 0) return false;
    // Scales to nanoseconds by the digits read: ".25" gives 25 with n = 2, and seven more factors
    // of ten make 250000000.
    for (size_t i = n; i < 9; ++i) nanos *= 10;
    return true;
  }
  std::string_view Rest() const { return s_.substr(pos_); }

 private:
  // Only a view, so the text must outlive the scanner.
  std::string_view s_;
  size_t pos_ = 0;
};

// Parts a text leaves out stay zero, so a bare date means midnight UTC.
struct Fields {
  int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
  int64_t Nanos = 0;
  long Offset = 0;  // seconds east of UTC
};

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::optional<core::TimePoint> Build(const Fields& f) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (f.Month < 1 || f.Month > 12) return std::nullopt;
  int days = f.Month == 2 && IsLeap(f.Year) ? 29 : kDays[f.Month - 1];
  // timegm would quietly carry February 30 into March, so ranges are checked first. Digits yields
  // no negatives, so the clock fields need only upper bounds.
  if (f.Day < 1 || f.Day > days || f.Hour > 23 || f.Minute > 59 || f.Second > 59) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = f.Year - 1900;
  tm.tm_mon = f.Month - 1;
  tm.tm_mday = f.Day;
  tm.tm_hour = f.Hour;
  tm.tm_min = f.Minute;
  tm.tm_sec = f.Second;
  // timegm reads the fields as UTC, so the offset is taken off afterwards: 12:00 at +0200 becomes
  // 10:00 UTC.
  return core::TimeFromUnix(static_cast<int64_t>(timegm(&tm)) - f.Offset, f.Nanos);
}

bool Date(Scanner& s, Fields& f) {
  return s.Digits(4, f.Year) && s.Take('-') && s.Digits(2, f.Month) && s.Take('-') &&
         s.Digits(2, f.Day);
}

bool ClockWithSeconds(Scanner& s, Fields& f) {
  return s.Digits(2, f.Hour) && s.Take(':') && s.Digits(2, f.Minute) && s.Take(':') &&
         s.Digits(2, f.Second) && s.Fraction(f.Nanos);
}

// "2025-01-31 09:05:00.25 +0000 UTC": the zone abbreviation is required but not read.
std::optional<core::TimePoint> ParseLongForm(std::string_view text) {
  // Drops everything from " m=" on; its leading space would otherwise make the zone check below
  // refuse the text.
  if (size_t m = text.find(" m="); m != std::string_view::npos) text = text.substr(0, m);
  Scanner s(text);
  Fields f;
  if (!Date(s, f) || !s.Take(' ') || !ClockWithSeconds(s, f) || !s.Take(' ')) return std::nullopt;
  // The sign is noted before Take consumes it.
  bool negative = s.Peek('-');
  if (!s.Take('+') && !s.Take('-')) return std::nullopt;
  int oh, om;
  if (!s.Digits(2, oh) || !s.Digits(2, om) || !s.Take(' ')) return std::nullopt;
  std::string_view zone = s.Rest();
  if (zone.empty() || zone.find(' ') != std::string_view::npos) return std::nullopt;
  // The sign covers hours and minutes together: "-0530" gives -19800 seconds.
  f.Offset = (oh * 3600L + om * 60L) * (negative ? -1 : 1);
  return Build(f);
}

// The shorter forms, tried after the long one, with one trailing "Z" dropped.
std::optional<core::TimePoint> ParseShortForms(std::string_view text) {
  // With or without the "Z", a text that has no offset is read as UTC.
  if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  Scanner s(text);
  Fields f;
  if (!Date(s, f)) return std::nullopt;
  if (s.Done()) return Build(f);
  if (!s.Take(' ') && !s.Take('T')) return std::nullopt;
  if (!s.Digits(2, f.Hour) || !s.Take(':') || !s.Digits(2, f.Minute)) return std::nullopt;
  if (s.Done()) return Build(f);
  if (!s.Take(':') || !s.Digits(2, f.Second) || !s.Fraction(f.Nanos)) return std::nullopt;
  if (s.Done()) return Build(f);
  bool negative = s.Peek('-');
  if (!s.Take('+') && !s.Take('-')) return std::nullopt;
  int oh, om;
  // Here the offset follows the seconds directly and needs a colon, as in "+02:00", and nothing
  // may come after it.
  if (!s.Digits(2, oh) || !s.Take(':') || !s.Digits(2, om) || !s.Done()) return std::nullopt;
  f.Offset = (oh * 3600L + om * 60L) * (negative ? -1 : 1);
  return Build(f);
}

}  // namespace

std::string FormatStoredTime(core::TimePoint t) {
  return core::FormatUTCDateTime(t, ' ') + " +0000 UTC";
}

std::optional<core::TimePoint> ParseStoredTime(std::string_view text) {
  // No text fits both forms, since only the long one allows a space before the offset. The result
  // is empty when neither matches.
  if (auto t = ParseLongForm(text)) return t;
  return ParseShortForms(text);
}

}  // namespace db
