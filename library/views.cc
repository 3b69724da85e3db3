/*
 * Parses and names the Views setting; ParseViews copies the text into a std::string because
 * strcasecmp needs a null-terminated string.
 */
#include "library/views.h"

#include <strings.h>

#include <string>

bool ParseViews(std::string_view text, Views* views) {
  const std::string value(text);
  if (strcasecmp(value.c_str(), "flat") == 0) {
    *views = Views::kFlat;
    return true;
  }
  if (strcasecmp(value.c_str(), "full") == 0) {
    *views = Views::kFull;
    return true;
  }
  return false;
}

const char* ViewsName(Views views) { return views == Views::kFull ? "full" : "flat"; }
