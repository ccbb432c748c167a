#include "platform/tabular/tabular.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tabular {
namespace {

using ::testing::HasSubstr;

const std::vector<Column> kColumns = {{"Name", Kind::kText},
                                      {"Amount", Kind::kMoney},
                                      {"Count", Kind::kInteger},
                                      {"Date", Kind::kDate}};

// What a program printed on standard output, run by the shell.
std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  ::pclose(pipe);
  return out;
}

class TempFile {
 public:
  explicit TempFile(const std::string& bytes, const std::string& suffix = "")
      : path_(std::filesystem::temp_directory_path() /
              ("tabular_test_" + std::to_string(::getpid()) + "_" + std::to_string(count_++) +
               suffix)) {
    std::ofstream(path_, std::ios::binary) << bytes;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  std::string path() const { return path_.string(); }

 private:
  static inline int count_ = 0;
  std::filesystem::path path_;
};

TEST(Csv, FieldsAreQuotedGuardedAndFormattedAsRfc4180Says) {
  struct Case {
    Cell cell;
    std::string field;
  };
  const Case cases[] = {
      {std::string_view("plain"), "plain"},
      {std::string_view("a,b"), "\"a,b\""},
      {std::string_view("say \"hi\""), "\"say \"\"hi\"\"\""},
      {std::string_view("two\nlines"), "\"two\nlines\""},
      {std::string_view("=1+2"), "'=1+2"},
      {std::string_view("+49 30 123"), "'+49 30 123"},
      {std::string_view("-x"), "'-x"},
      {std::string_view("@SUM(A1)"), "'@SUM(A1)"},
      {std::string_view("\tx"), "'\tx"},
      {std::string_view("\rx"), "\"'\rx\""},
      {std::string_view("=a,b"), "\"'=a,b\""},
      {std::string_view("a=b"), "a=b"},
      {std::string_view(""), ""},
      {std::monostate{}, ""},
      {1234.5, "1234.50"},
      {-12.3, "-12.30"},
      {0.125, "0.12"},
      {2.675, "2.67"},
      {-0.001, "0.00"},
      {int64_t{-42}, "-42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    StringOutput out;
    std::unique_ptr<Writer> csv = NewCsvWriter({{"A", Kind::kText}}, out);
    ASSERT_TRUE(csv->Row(std::span(&c.cell, 1)));
    ASSERT_TRUE(csv->Finish());
    EXPECT_EQ(out.text, "A\r\n" + c.field + "\r\n");
  }
}

TEST(Csv, ReadsBackThroughPythonsCsvModule) {
  StringOutput out;
  std::unique_ptr<Writer> csv = NewCsvWriter(kColumns, out);
  const Cell rows[][4] = {
      {std::string_view("Zoë, \"the\" first\nline"), 10.5, int64_t{3},
       std::string_view("2024-02-29")},
      {std::string_view("=1+2"), -0.5, int64_t{0}, std::string_view("")},
  };
  for (const auto& row : rows) ASSERT_TRUE(csv->Row(row));
  ASSERT_TRUE(csv->Finish());
  TempFile file(out.text);
  EXPECT_EQ(
      RunCommand("/usr/bin/python3 -c 'import csv,sys; print(list(csv.reader(open(sys.argv[1], "
                 "encoding=\"utf-8\", newline=\"\"))))' " +
                 file.path()),
      "[['Name', 'Amount', 'Count', 'Date'], "
      "['Zoë, \"the\" first\\nline', '10.50', '3', '2024-02-29'], "
      "[\"'=1+2\", '-0.50', '0', '']]\n");
}

TEST(Csv, RowOfTheWrongLengthIsRefused) {
  StringOutput out;
  std::unique_ptr<Writer> csv = NewCsvWriter(kColumns, out);
  const Cell short_row[] = {std::string_view("a")};
  auto written = csv->Row(short_row);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Message(), "a row of 1 cells in a table of 4 columns");
}

// openpyxl's view of every cell of the first sheet: Python's repr of each value, one row a line.
std::string ReadXlsx(const std::string& bytes) {
  TempFile file(bytes, ".xlsx");
  return RunCommand(
      "/usr/bin/python3 -c 'import openpyxl,sys\n"
      "ws = openpyxl.load_workbook(sys.argv[1]).worksheets[0]\n"
      "print(ws.title)\n"
      "for row in ws.iter_rows():\n"
      "  print([(c.value, c.number_format) if c.value is not None and c.data_type != \"s\" "
      "else c.value for c in row])' " +
      file.path() + " 2>&1");
}

TEST(Xlsx, NumbersDatesAndTextsReadBackAsTheirKinds) {
  StringOutput out;
  auto xlsx = NewXlsxWriter(kColumns, out, {.sheet_name = "Orders: all", .temp_dir = "/tmp"});
  ASSERT_TRUE(xlsx) << xlsx.error().Message();
  const Cell rows[][4] = {
      {std::string_view("=1+2"), 1234.567, int64_t{7}, std::string_view("2024-02-29")},
      {std::string_view("-5"), -0.001, int64_t{-1}, std::string_view("2023-02-29")},
      {std::string_view("bad \xFF byte \x01"), std::monostate{}, std::monostate{},
       std::string_view("")},
  };
  for (const auto& row : rows) ASSERT_TRUE((*xlsx)->Row(row));
  EXPECT_TRUE(out.text.empty()) << "nothing goes out before Finish";
  ASSERT_TRUE((*xlsx)->Finish());
  EXPECT_EQ(ReadXlsx(out.text),
            "Orders_ all\n"
            "['Name', 'Amount', 'Count', 'Date']\n"
            "['=1+2', (1234.57, '#,##0.00'), (7, 'General'), "
            "(datetime.datetime(2024, 2, 29, 0, 0), 'yyyy-mm-dd')]\n"
            "['-5', (0, '#,##0.00'), (-1, 'General'), '2023-02-29']\n"
            "['bad \uFFFD byte \uFFFD', None, None, None]\n");
}

TEST(Xlsx, LeavesNoTemporaryFileBehind) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tabular_dir_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (bool finish : {true, false}) {
    SCOPED_TRACE(finish);
    StringOutput out;
    auto xlsx = NewXlsxWriter(kColumns, out, {.temp_dir = dir.string()});
    ASSERT_TRUE(xlsx) << xlsx.error().Message();
    const Cell row[] = {std::string_view("a"), 1.0, int64_t{1}, std::string_view("2024-01-01")};
    ASSERT_TRUE((*xlsx)->Row(row));
    if (finish) {
      ASSERT_TRUE((*xlsx)->Finish());
    }
    xlsx->reset();
    EXPECT_TRUE(std::filesystem::is_empty(dir));
  }
  std::filesystem::remove_all(dir);

  StringOutput out;
  auto refused = NewXlsxWriter(kColumns, out, {.temp_dir = "/nonexistent-dir"});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("creating the spreadsheet: /nonexistent-dir"));
}

}  // namespace
}  // namespace tabular
