// The invoice PDF against its floor: the same text (every line's description and figures, the
// header's texts) set as one block of lines by platform/pdf on one page and written out, the
// least that typesetting that text with cairo and pango costs. Report BM_InvoicePdf as a ratio
// to BM_SameTextOneBlock at the same number of lines; the counter "bytes" is the PDF's size.
//
//   <build>/bench/pdf/pdf_bench --benchmark_repetitions=5
//       --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <string>

#include "internal/handlers/invoice_pdf.h"
#include "internal/handlers/view_functions.h"
#include "platform/pdf/pdf.h"

namespace {

handlers::InvoiceSheet sheet(int lines) {
  handlers::InvoiceSheet s;
  s.invoice.ID = 1;
  s.invoice.OrderID = 1;
  s.invoice.CustomerID = 1;
  s.invoice.CustomerName = "Αθηνά Παπαδοπούλου";
  s.invoice.InvoiceNumber = "INV-00001";
  s.invoice.Status = "pending";
  s.invoice.DueDate = "2027-02-02";
  s.customer.emplace();
  s.customer->ID = 1;
  s.customer->Name = "Αθηνά Παπαδοπούλου";
  s.customer->Email = "athena@example.gr";
  s.customer->Address = "Οδός Ερμού 5\n105 63 Αθήνα";
  s.seller = {.Name = "Ostrell Trading",
              .Address = "12 Harbour Road\nPortsmouth PO1 2AB",
              .Email = "accounts@ostrell.example",
              .Phone = "+44 23 9200 0000"};
  s.lines.emplace();
  for (int i = 1; i <= lines; ++i) {
    s.lines->push_back(
        {.ID = i,
         .OrderID = 1,
         .Description = fmt::format("Line item number {} with a longer description", i),
         .Quantity = static_cast<double>(i),
         .UnitPrice = 10.25,
         .LineTotal = i * 10.25});
    s.invoice.Amount += i * 10.25;
  }
  return s;
}

void BM_InvoicePdf(benchmark::State& state) {
  const handlers::InvoiceSheet s = sheet(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    auto pdf = handlers::InvoicePDF(s);
    if (!pdf) std::abort();
    bytes = pdf->size();
    benchmark::DoNotOptimize(pdf);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_InvoicePdf)->Arg(3)->Arg(60)->Unit(benchmark::kMillisecond);

void BM_SameTextOneBlock(benchmark::State& state) {
  const handlers::InvoiceSheet s = sheet(static_cast<int>(state.range(0)));
  std::string text = s.seller.Name + "\n" + s.seller.Address + "\n" + s.invoice.CustomerName +
                     "\n" + s.customer->Address + "\n";
  for (const models::OrderLine& l : *s.lines) {
    text += fmt::format("{} {} {} {}\n", l.Description, l.Quantity,
                        handlers::formatMoney(l.UnitPrice), handlers::formatMoney(l.LineTotal));
  }
  for (auto _ : state) {
    auto doc = pdf::Document::Create({.height = 10000});
    if (!doc) std::abort();
    doc->Text(doc->Left(), doc->Top(), doc->Width(), text, {.size = 9.5});
    auto pdf = doc->Finish();
    if (!pdf) std::abort();
    benchmark::DoNotOptimize(pdf);
  }
}
BENCHMARK(BM_SameTextOneBlock)->Arg(3)->Arg(60)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
