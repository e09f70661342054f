// The common merges of every page: load_page_template's work on a 20 KiB
// page (the control panel template, its style sheet and filler text) with
// the 44 common markers, built from the template's kept plan, against
// allocating and copying the same bytes, and against the same merges
// without a plan and one marker after the other, in the same run.
// With --make-books FOLDER COUNT it instead writes a data folder whose
// default installation holds COUNT books (for bench/control_panel_bench.sh).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "server/core/settings.h"
#include "server/core/text.h"
#include "server/storage/abook.h"
#include "server/storage/abook_cache.h"
#include "server/storage/installations.h"
#include "server/storage/web_settings.h"
#include "server/web/page.h"
#include "server/web/templates.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kPageSize = 20 * 1024;
constexpr int kRounds = 5;
constexpr int kIterations = 4000;

// The markers of the style sheet and the page, as the loader fills them.
const char* const kMarkers[] = {
    "[[VERSION]]", "[[GENERATOR]]", "[[C1]]", "[[C2]]", "[[C3]]", "[[C4]]", "[[C5]]", "[[C6]]", "[[C7]]",
    "[[C8]]", "[[C9]]", "[[C10]]", "[[C11]]", "[[C12]]", "[[C13]]", "[[C14]]", "[[C15]]", "[[C16]]",
    "[[C17]]", "[[C18]]", "[[C19]]", "[[C20]]", "[[C21]]", "[[C22]]", "[[FNTMBN]]", "[[FNTMAL]]",
    "[[FNTMHD]]", "[[FNTMTX]]", "[[FNTDNM]]", "[[FNTDHD]]", "[[FNTDTX]]", "[[FNTEHD]]", "[[FNTETX]]",
    "[[SIZMBN]]", "[[SIZMAL]]", "[[SIZMHD]]", "[[SIZMTX]]", "[[SIZDNM]]", "[[SIZDHD]]", "[[SIZDTX]]",
    "[[SIZEHD]]", "[[SIZETX]]", "[[SIZDTXM1]]", "[[SIZETXM1]]", "[[CHARSET]]"};

double best_of(const std::vector<double>& values) {
  double best = values[0];
  for (double value : values) best = value < best ? value : best;
  return best;
}

int make_books(const char* folder, int count) {
  voxal::copy_field(voxal::settings().data_folder, folder);
  voxal::create_installation("/", -1, -1, -1, -1, false);
  for (int index = 0; index < count; ++index) {
    char name[32];
    snprintf(name, sizeof name, "Book%03d", index);
    voxal::AbookProperties properties{};
    voxal::copy_field(properties.szAbookName, name);
    properties.nNoLogPerms = voxal::kPermView;
    voxal::AbookData* book = voxal::AddAbook("/", name, true, &properties);
    if (book == nullptr) {
      fprintf(stderr, "page_bench: could not create %s\n", name);
      return 1;
    }
    snprintf(book->web.record.szDescription, sizeof book->web.record.szDescription,
             "Contacts of team <b>%d</b> and its partners", index);
    book->bDirty = true;
  }
  voxal::release_all_abooks();
  voxal::write_dirty_installations();
  printf("wrote %d books into %s\n", count, folder);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--make-books") == 0) return make_books(argv[2], std::atoi(argv[3]));

  const std::string_view page_template = voxal::find_template(voxal::kControlPanelTemplate);
  const std::string_view style = voxal::find_template(voxal::kStyleSheetId);
  if (page_template.empty() || style.empty()) {
    fprintf(stderr, "page_bench: the templates are not built in\n");
    return 1;
  }
  // Filler paragraphs bring the merged page to 20 KiB.
  std::string text(page_template);
  const size_t body = text.find("</main>");
  std::string filler;
  while (text.size() + style.size() + filler.size() < kPageSize) {
    filler += "<p>Address books of the sales, support and accounting teams, kept on this server.</p>\n";
  }
  text.insert(body, filler);

  voxal::PageBuffer merged;
  if (voxal::append_to_buffer(merged, text) != 0 || !voxal::merge_common_markers(merged, style, nullptr, nullptr)) {
    return 1;
  }
  const size_t page_bytes = merged.size();
  size_t occurrences = 0;
  for (const char* marker : kMarkers) {
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) ++occurrences;
    for (size_t at = style.find(marker); at != std::string::npos; at = style.find(marker, at + 1)) ++occurrences;
  }
  // load_page_template keeps one plan per template, made at its first use;
  // the bench page is no built-in template, so its plan is made here once
  // and each page is built from it as load_page_template does.
  const voxal::CommonMergePlanPointer plan = voxal::prepare_common_merge_plan(text, style, false);
  if (plan == nullptr) return 1;
  {
    voxal::PageBuffer check;
    if (!voxal::load_page_from_plan(check, *plan, nullptr, nullptr) || check.view() != merged.view()) {
      fprintf(stderr, "page_bench: the planned page differs from the merged one\n");
      return 1;
    }
  }

  std::vector<double> engine_ns, unplanned_ns, template_ns, sequential_ns, copy_ns;
  volatile size_t sink = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    for (int iteration = 0; iteration < kIterations; ++iteration) {
      voxal::PageBuffer page;
      voxal::load_page_from_plan(page, *plan, nullptr, nullptr);
      sink = sink + page.size();
    }
    engine_ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kIterations);

    // The real control panel template, lookup of its kept plan included.
    start = Clock::now();
    for (int iteration = 0; iteration < kIterations; ++iteration) {
      voxal::PageBuffer page;
      voxal::load_page_template(page, nullptr, nullptr, voxal::kControlPanelTemplate);
      sink = sink + page.size();
    }
    template_ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kIterations);

    // Without a plan: the style sheet merge and one scan of the page.
    start = Clock::now();
    for (int iteration = 0; iteration < kIterations; ++iteration) {
      voxal::PageBuffer page;
      page.reserve_exact(text.size() + style.size() + 1024);
      voxal::append_to_buffer(page, text);
      voxal::merge_common_markers(page, style, nullptr, nullptr);
      sink = sink + page.size();
    }
    unplanned_ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kIterations);

    // The same values merged one marker at a time, each a pass over the page.
    start = Clock::now();
    for (int iteration = 0; iteration < kIterations; ++iteration) {
      voxal::PageBuffer page;
      voxal::append_to_buffer(page, text);
      voxal::field_merge(page, "[[VOXALCSS]]", style);
      for (const char* marker : kMarkers) voxal::field_merge(page, marker, "#F0E8CF");
      sink = sink + page.size();
    }
    sequential_ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kIterations);

    start = Clock::now();
    for (int iteration = 0; iteration < kIterations; ++iteration) {
      char* copy = static_cast<char*>(std::malloc(page_bytes + 1));
      std::memcpy(copy, merged.c_str(), page_bytes + 1);
      sink = sink + static_cast<size_t>(copy[page_bytes / 2]);
      std::free(copy);
    }
    copy_ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kIterations);
  }
  const double engine = best_of(engine_ns);
  const double unplanned = best_of(unplanned_ns);
  const double from_template = best_of(template_ns);
  const double sequential = best_of(sequential_ns);
  const double copy = best_of(copy_ns);
  voxal::PageBuffer panel;
  voxal::load_page_template(panel, nullptr, nullptr, voxal::kControlPanelTemplate);
  printf("page of %zu bytes, %zu marker occurrences, best of %d rounds x %d\n", page_bytes, occurrences, kRounds,
         kIterations);
  printf("common merges, kept plan   %9.0f ns   allocate+copy %7.0f ns   ratio %.1fx (target <= 20x)\n", engine, copy,
         engine / copy);
  printf("control panel template (%zu bytes) %9.0f ns\n", panel.size(), from_template);
  printf("without the kept plan      %9.0f ns   ratio %.1fx\n", unplanned, unplanned / copy);
  printf("one field_merge per marker %9.0f ns   ratio %.1fx\n", sequential, sequential / copy);
  return 0;
}
