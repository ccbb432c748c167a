// What the two writers of tabular.h share (not part of the interface).
#pragma once

#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/tabular/tabular.h"

namespace tabular::internal {

// A money amount as both writers write it: "%.2f", with -0.00 as 0.00; "inf", "-inf" or
// "nan" for a number that is not finite.
[[nodiscard]] std::string Cents(double number);

// The error of a row whose cell count is not the column count.
[[nodiscard]] base::Error WrongRowLength(size_t given, const std::vector<Column>& columns);

}  // namespace tabular::internal
