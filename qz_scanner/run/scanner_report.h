// One entry of the run's report queue (run.h); api.h posts it.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "qz_scanner/utils/any_value.h"
#include "qz_scanner/utils/record.h"

namespace run {

// Its data is encoded on its own into report_data.
struct ScannerReport {
  std::string ReportType;      // one of the report types (api/api_data.h)
  utils::AnyValue ReportData;  // empty (null) for some types

  static constexpr std::string_view kTypeName = "api.ScannerReport";
  static constexpr auto kFields = std::make_tuple(utils::Field("ReportType", &ScannerReport::ReportType),
                                                  utils::Field("ReportData", &ScannerReport::ReportData));
};

}  // namespace run
