#include "platform/pdf/testing/pdf_tools.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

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

base::Result<std::vector<Word>> PdfWords(std::string_view pdf) {
  auto html = runTool(pdf, "pdftotext -bbox -enc UTF-8", " -");
  if (!html) return base::Fail(html.error());
  // One element a line: <page ...>, or <word xMin="..." yMin="..." ...>text</word>.
  std::vector<Word> words;
  int page = 0;
  std::istringstream lines(*html);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("<page ") != std::string::npos) ++page;
    const size_t open = line.find("<word ");
    if (open == std::string::npos) continue;
    const size_t x = line.find("xMin=\"", open), y = line.find("yMin=\"", open);
    const size_t text = line.find('>', open), close = line.find("</word>", open);
    if (x == std::string::npos || y == std::string::npos || text == std::string::npos ||
        close == std::string::npos) {
      return base::Fail("pdftotext -bbox: cannot read " + line);
    }
    std::string t = line.substr(text + 1, close - text - 1);
    for (auto [entity, c] :
         {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}}) {
      for (size_t at; (at = t.find(entity)) != std::string::npos;) t.replace(at, strlen(entity), c);
    }
    words.push_back(
        {std::move(t), std::stod(line.substr(x + 6)), std::stod(line.substr(y + 6)), page});
  }
  return words;
}

std::string Squeezed(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // U+202A to U+202E: the embedding and override marks, three bytes in UTF-8.
    if (text.compare(i, 2, "\xe2\x80") == 0 && i + 2 < text.size() &&
        static_cast<unsigned char>(text[i + 2]) >= 0xaa &&
        static_cast<unsigned char>(text[i + 2]) <= 0xae) {
      i += 2;
      continue;
    }
    if (text[i] != ' ' && text[i] != '\n' && text[i] != '\f') out += text[i];
  }
  return out;
}

int PageCount(std::string_view text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\f'));
}

}  // namespace pdf::testing
