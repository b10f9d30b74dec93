/*
 * Implements the sample identifier's decimal text and its strict JSON decoding, and the Error()
 * text of the two backend error records, which is each record's own JSON.
 */
#include "qz_scanner/api/api_data.h"

#include <charconv>
#include <string>

#include "qz_scanner/utils/json.h"

namespace api {

std::string MalwareQZID::String() const { return std::to_string(value_); }

base::Status MalwareQZID::UnmarshalJSON(const utils::JSONValue& value) {
  // Reset first, so a failed decode leaves 0, never an earlier or partial value.
  value_ = 0;
  // The backend quotes the identifier; anything else is refused, null included.
  if (!value.is_string()) {
    return base::Fail(std::string("json: cannot unmarshal ") + utils::json_detail::kindText(value) +
                      " into value of type string");
  }
  const std::string& text = value.get_ref<const std::string&>();
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t parsed = 0;
  const char* first = digits.data();
  const char* last = digits.data() + digits.size();
  // from_chars takes a "-" itself but not a "+"; after a "+" a second sign is refused.
  const bool signAfterPlus = digits.size() != text.size() && !digits.empty() && digits.front() == '-';
  auto [end, ec] = std::from_chars(first, last, parsed, 10);
  // Only an all-digit run too large for int64, such as "9223372036854775808", counts as out of
  // range; an empty string, trailing text or other failure is reported as syntax.
  if (ec == std::errc::result_out_of_range && end == last) {
    return base::Fail("MalwareQZID: parsing " + utils::JSONQuote(text) + ": value out of range");
  }
  if (digits.empty() || signAfterPlus || ec != std::errc() || end != last) {
    return base::Fail("MalwareQZID: parsing " + utils::JSONQuote(text) + ": invalid syntax");
  }
  value_ = parsed;
  return {};
}

std::string QZAPIError::Error() const {
  auto text = utils::ToJSON(*this);
  // If encoding fails, the result is an empty string rather than an error.
  return text ? *text : std::string();
}

std::string QZTesselAPIError::Error() const {
  auto text = utils::ToJSON(*this);
  return text ? *text : std::string();
}

}  // namespace api
