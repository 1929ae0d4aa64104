// The program's own requests, and the same with a field changed, for the tests that make
// the library's calls themselves.
#pragma once

#include <string_view>

#include "output_file.h"

namespace varnel::testing {

// The fields of an open request that the tests vary; each defaults to the program's own.
struct OpenFields {
  int unit = 8;
  std::string_view file_name = "varnel.d";
  std::string_view status = "unknown";
  int record_length = 0;
};

// The open request with these fields, sequential and formatted: open_request() is the
// program's own.
constexpr olist open_request(const OpenFields& fields = {}) {
  return {.error_flag = 0,
          .unit = fields.unit,
          .file_name = fields.file_name,
          .status = fields.status,
          .access = {},
          .form = "formatted",
          .record_length = fields.record_length,
          .blank = {}};
}

// The write request for this unit and format: write_request() is the program's own.
constexpr cilist write_request(int unit = 8, std::string_view format = "(2G15.6)") {
  return {.error_flag = 0, .unit = unit, .end_flag = 0, .format = format, .record_number = 0};
}

}  // namespace varnel::testing
