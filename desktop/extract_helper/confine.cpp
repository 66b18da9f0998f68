// The system-call filter the parser process runs under once its libraries
// are loaded: reads of its request, writes of its answer, memory that is
// never made executable, time, signals to itself and its exit. Opening a
// file (or naming one at all) and making a socket fail with EACCES, so a
// library that would load a data file goes on without it; any other call
// fails with ENOSYS. Nothing it is allowed reaches another file, a socket,
// the session bus or the network.
#include <seccomp.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <memory>

#include <libxml/parser.h>
#include <poppler-document.h>
#include <poppler-page.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include "helper.hpp"

namespace kelo_extract {

namespace {

// One empty page: enough for poppler to set up its global tables (it scans
// its data directories then) and for qpdf to read a file.
constexpr char kEmptyPdf[] =
    "%PDF-1.4\n"
    "1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
    "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
    "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >> endobj\n"
    "trailer << /Root 1 0 R /Size 4 >>\n"
    "%%EOF\n";

void warm_up() {
  xmlInitParser();
  try {
    std::unique_ptr<poppler::document> pdf(
        poppler::document::load_from_raw_data(kEmptyPdf, static_cast<int>(sizeof kEmptyPdf - 1)));
    if (pdf && pdf->pages() > 0) {
      std::unique_ptr<poppler::page> page(pdf->create_page(0));
      if (page) (void)page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout);
    }
    QPDF q;
    q.setSuppressWarnings(true);
    q.processMemoryFile("warm-up", kEmptyPdf, sizeof kEmptyPdf - 1);
    (void)QPDFPageDocumentHelper(q).getAllPages();
  } catch (...) {
  }
}

struct FilterCloser {
  void operator()(scmp_filter_ctx ctx) const { seccomp_release(ctx); }
};

}  // namespace

bool confine() {
  warm_up();
  std::unique_ptr<void, FilterCloser> filter(seccomp_init(SCMP_ACT_ERRNO(ENOSYS)));
  if (!filter) return false;
  scmp_filter_ctx ctx = filter.get();
  bool ok = true;
  const auto allow = [&](int call) { ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ALLOW, call, 0) == 0; };
  const auto refuse = [&](int call) { ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EACCES), call, 0) == 0; };

  // The request comes on 0, the answer goes to 1; 2 is /dev/null.
  ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(read), 1, SCMP_A0(SCMP_CMP_EQ, 0)) == 0;
  for (int fd : {1, 2})
    ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(write), 1,
                                SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(fd))) == 0;
  // Memory, never executable.
  for (int call : {SCMP_SYS(mmap), SCMP_SYS(mprotect)})
    ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ALLOW, call, 1, SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)) == 0;
  for (int call : {SCMP_SYS(brk), SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(madvise)}) allow(call);
  // What the C and C++ runtimes ask for on their own: the state of an open
  // descriptor, time, locks, signals to itself, the exit.
  ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), 2, SCMP_A0(SCMP_CMP_EQ, 0),
                              SCMP_A2(SCMP_CMP_EQ, 0)) == 0;
  for (int call : {SCMP_SYS(fstat), SCMP_SYS(lseek), SCMP_SYS(close), SCMP_SYS(futex), SCMP_SYS(clock_gettime),
                   SCMP_SYS(clock_getres), SCMP_SYS(gettimeofday), SCMP_SYS(time), SCMP_SYS(getpid),
                   SCMP_SYS(gettid), SCMP_SYS(getrandom), SCMP_SYS(sysinfo), SCMP_SYS(rt_sigprocmask),
                   SCMP_SYS(rt_sigaction), SCMP_SYS(rt_sigreturn), SCMP_SYS(sigaltstack), SCMP_SYS(exit),
                   SCMP_SYS(exit_group), SCMP_SYS(getrlimit), SCMP_SYS(sched_yield)})
    allow(call);
  ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1,
                              SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(::getpid()))) == 0;
  // A library looking for a data file, or a parser taken over, learns no.
  for (int call : {SCMP_SYS(open), SCMP_SYS(openat), SCMP_SYS(openat2), SCMP_SYS(creat), SCMP_SYS(stat),
                   SCMP_SYS(lstat), SCMP_SYS(newfstatat), SCMP_SYS(statx), SCMP_SYS(access), SCMP_SYS(faccessat), SCMP_SYS(faccessat2),
                   SCMP_SYS(readlink), SCMP_SYS(readlinkat), SCMP_SYS(socket), SCMP_SYS(socketpair),
                   SCMP_SYS(connect), SCMP_SYS(execve), SCMP_SYS(execveat)})
    refuse(call);
  return ok && seccomp_load(ctx) == 0;
}

}  // namespace kelo_extract
