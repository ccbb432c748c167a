#include "platform/pdf/testing/pdf_tools.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace pdf::testing {
namespace {

base::Result<std::string> runTool(std::string_view pdf, const std::string& command,
                                  std::string_view after = "") {
  static std::atomic<int> counter{0};
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() /
      ("ostrell-pdf-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".pdf");
  {
    std::ofstream out(file, std::ios::binary);
    out.write(pdf.data(), static_cast<std::streamsize>(pdf.size()));
    if (!out) return base::Fail("writing " + file.string());
  }
  // The file name is ours (the temporary directory, the pid and a counter): nothing to quote.
  FILE* p =
      ::popen((command + " '" + file.string() + "'" + std::string(after) + " 2>&1").c_str(), "r");
  if (p == nullptr) {
    std::filesystem::remove(file);
    return base::Fail("starting " + command);
  }
  std::string output;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) output.append(buffer, n);
  const int status = ::pclose(p);
  std::filesystem::remove(file);
  if (status != 0) {
    return base::Fail(command + " exited with " + std::to_string(WEXITSTATUS(status)) + ": " +
                      output);
  }
  return output;
}

}  // namespace

base::Result<std::string> PdfText(std::string_view pdf) {
  return runTool(pdf, "pdftotext -layout -enc UTF-8", " -");
}
base::Result<std::string> PdfInfo(std::string_view pdf) {
  return runTool(pdf, "pdfinfo -enc UTF-8");
}
base::Result<std::string> PdfFonts(std::string_view pdf) { return runTool(pdf, "pdffonts"); }

}  // namespace pdf::testing
