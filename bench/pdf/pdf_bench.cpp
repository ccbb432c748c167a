// The invoice PDF and the customer statement PDF against their floor: the same text (every
// line's texts and figures, the header's texts) set as one block of lines by platform/pdf on
// one page and written out, the least that typesetting that text with cairo and pango costs.
// Report BM_InvoicePdf as a ratio to BM_SameTextOneBlock/invoice, and BM_StatementPdf to
// BM_SameTextOneBlock/statement, at the same number of lines; the counter "bytes" is the PDF's
// size.
//
//   <build>/bench/pdf/pdf_bench --benchmark_repetitions=5
//       --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "internal/handlers/invoice_pdf.h"
#include "internal/handlers/statement_pdf.h"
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

// A statement of `lines` lines: invoices a day apart, every other one paid two days later.
handlers::StatementSheet statementSheet(int lines) {
  handlers::StatementSheet s;
  s.customer.ID = 1;
  s.customer.Name = "Αθηνά Παπαδοπούλου";
  s.customer.Email = "athena@example.gr";
  s.customer.Phone = "+30 210 000 0000";
  s.customer.Address = "Οδός Ερμού 5\n105 63 Αθήνα";
  s.seller = sheet(0).seller;
  s.statement.Period = {{2025, 1, 1}, {2025, 12, 31}};
  s.statement.Opening = 250;
  double balance = s.statement.Opening;
  // Field by field: the line may gain fields that these lines leave at their defaults.
  auto add = [&](models::StatementLine::Kind kind, int i, double amount) {
    models::StatementLine l;
    l.LineKind = kind;
    l.Date = base::Date{2025, 1 + (i / 28) % 12, 1 + i % 28};
    l.InvoiceID = i;
    l.InvoiceNumber = fmt::format("INV-{:05}", i);
    if (kind == models::StatementLine::Kind::kInvoice) {
      l.DueDate = "2025-12-31";
      l.Charge = amount;
      balance += amount;
      s.statement.Charges += amount;
    } else {
      l.Payment = amount;
      balance -= amount;
      s.statement.Payments += amount;
    }
    l.Balance = balance;
    s.statement.Lines.push_back(std::move(l));
  };
  for (int i = 1; static_cast<int>(s.statement.Lines.size()) < lines; ++i) {
    const double amount = 100 + i * 7.5;
    add(models::StatementLine::Kind::kInvoice, i, amount);
    if (i % 2 == 0 && static_cast<int>(s.statement.Lines.size()) < lines) {
      add(models::StatementLine::Kind::kPayment, i, amount);
    }
  }
  s.statement.Closing = balance;
  return s;
}

// The texts each document prints, as one block.
std::string invoiceText(int lines) {
  const handlers::InvoiceSheet s = sheet(lines);
  std::string text = s.seller.Name + "\n" + s.seller.Address + "\n" + s.invoice.CustomerName +
                     "\n" + s.customer->Address + "\n";
  for (const models::OrderLine& l : *s.lines) {
    text += fmt::format("{} {} {} {}\n", l.Description, l.Quantity,
                        handlers::formatMoney(l.UnitPrice), handlers::formatMoney(l.LineTotal));
  }
  return text;
}

std::string statementText(int lines) {
  const handlers::StatementSheet s = statementSheet(lines);
  std::string text = s.seller.Name + "\n" + s.seller.Address + "\n" + s.customer.Name + "\n" +
                     s.customer.Address + "\n";
  for (const models::StatementLine& l : s.statement.Lines) {
    text += fmt::format("{} Invoice {}, due {} {} {}\n", base::FormatDate(l.Date), l.InvoiceNumber,
                        l.DueDate, handlers::formatMoney(l.Charge + l.Payment),
                        handlers::formatMoney(l.Balance));
  }
  return text;
}

template <typename Make>
void typesetEach(benchmark::State& state, Make make) {
  size_t bytes = 0;
  for (auto _ : state) {
    auto pdf = make();
    if (!pdf) std::abort();
    bytes = pdf->size();
    benchmark::DoNotOptimize(pdf);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_InvoicePdf(benchmark::State& state) {
  const handlers::InvoiceSheet s = sheet(static_cast<int>(state.range(0)));
  typesetEach(state, [&] { return handlers::InvoicePDF(s); });
}
BENCHMARK(BM_InvoicePdf)->Arg(3)->Arg(60)->Unit(benchmark::kMillisecond);

// 70 lines take three pages.
void BM_StatementPdf(benchmark::State& state) {
  const handlers::StatementSheet s = statementSheet(static_cast<int>(state.range(0)));
  typesetEach(state, [&] { return handlers::StatementPDF(s); });
}
BENCHMARK(BM_StatementPdf)->Arg(10)->Arg(70)->Unit(benchmark::kMillisecond);

void BM_SameTextOneBlock(benchmark::State& state, std::string (*text_of)(int)) {
  const std::string text = text_of(static_cast<int>(state.range(0)));
  typesetEach(state, [&] {
    auto doc = pdf::Document::Create({.height = 10000});
    if (!doc) std::abort();
    doc->Text(doc->Left(), doc->Top(), doc->Width(), text, {.size = 9.5});
    return doc->Finish();
  });
}
BENCHMARK_CAPTURE(BM_SameTextOneBlock, invoice, &invoiceText)
    ->Arg(3)
    ->Arg(60)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SameTextOneBlock, statement, &statementText)
    ->Arg(10)
    ->Arg(70)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
