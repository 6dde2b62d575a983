// The command-line settings an outputter renders with, copied from the options
// where the outputter is made (createOutputter): outputters see nothing else of
// the command line.
#pragma once

#include "cli/text/Units.h"

namespace Quarn::Tachymark {

// Plain values, fixed before the outputter exists.
struct OutputSettings {
  UnitSpec unit = defaultDisplayUnit();  // "--unit" and its kin, with "--precision"
  bool selectionDetails = false;         // "--selection-details"
  bool deltaPerf = false;                // "--delta-perf"
  bool outputHeader = false;             // "--output-header"
};

}  // namespace Quarn::Tachymark
