/*
 * Writes one transient run as a binary raw file in two passes. The constructor opens the final
 * file under a temporary name, together with a scratch file. point() appends each row of doubles
 * (time, then the signals) to the scratch file and counts it. finish() then writes the text header
 * with that count, copies the scratch file's bytes after "Binary:" and commits. joinRawFiles
 * concatenates finished raw files into one, and write errors seen by point() are kept in errno_
 * until finish() reports them.
 */
#include "output/raw_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace qsim {

// Units match exactly, case included; anything other than s, V, A or W is notype.
std::string rawType(const std::string& unit) {
  if (unit == "s") return "time";
  if (unit == "V") return "voltage";
  if (unit == "A") return "current";
  if (unit == "W") return "power";
  return "notype";
}

namespace {

// ngspice's date line: "Wed Dec 16 12:10:40  2026".
std::string dateText() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills a local tm, so no shared static structure is touched.
  localtime_r(&now, &local);
  char text[64];
  std::strftime(text, sizeof text, "%a %b %e %H:%M:%S  %Y", &local);
  return text;
}

// A header line holds no line break: a title of several lines would end
// the field early.
std::string oneLine(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

// Copies the rest of `from` into `to`; the errno of a failed read or write,
// else 0.
int copyStream(std::FILE* from, std::FILE* to) {
  // The 64 KiB buffer sits on the stack. The loop ends when fread returns 0, at end of file or on
  // an error, and ferror tells the two apart.
  char buffer[1 << 16];
  std::size_t length;
  while ((length = std::fread(buffer, 1, sizeof buffer, from)) > 0)
    if (std::fwrite(buffer, 1, length, to) != length) return errno != 0 ? errno : EIO;
  if (std::ferror(from) != 0) return errno != 0 ? errno : EIO;
  return 0;
}

}  // namespace

RawWriter::RawWriter(const std::string& path, const std::string& title, const std::vector<Signal>& signals)
    : file_(path, OutputFile::Kind::Final), points_file_("points.raw", OutputFile::Kind::Scratch), title_(title) {
  // Variable 0 is time and the signals follow in the given order, so row_ has one slot more than
  // there are signals.
  variables_.emplace_back("time", "time");
  for (const auto& signal : signals) variables_.emplace_back(signal.name, rawType(signal.unit));
  row_.resize(variables_.size());
}

bool RawWriter::point(double time, const std::vector<double>& values) {
  // After the first failure every call returns false without writing, and errno_ keeps that first
  // error.
  if (errno_ != 0) return false;
  row_[0] = time;
  // Only row_.size() - 1 values are copied, one per signal known at construction, so `values` must
  // hold at least that many.
  std::copy(values.begin(), values.begin() + static_cast<long>(row_.size() - 1), row_.begin() + 1);
  std::FILE* out = points_file_.stream();
  // Each row is written raw, in native byte order and at the width of a double, as the header's
  // Binary section expects.
  if (std::fwrite(row_.data(), sizeof(double), row_.size(), out) != row_.size() || std::ferror(out) != 0) {
    errno_ = errno != 0 ? errno : EIO;
    return false;
  }
  ++points_;
  return true;
}

void RawWriter::finish() {
  // A failed point() surfaces here, before the header is written and before either file is
  // committed, so the final file is never committed.
  if (errno_ != 0) throw OutputError("cannot write " + file_.path() + ": " + std::strerror(errno_));
  // Committing flushes and closes the scratch file so that its whole content can be reopened for
  // reading. Being a scratch file it is not renamed, and it is still removed when the writer is
  // destroyed.
  points_file_.commit();
  std::FILE* out = file_.stream();
  std::fprintf(out, "Title: %s\nDate: %s\nPlotname: Transient Analysis\nFlags: real\n", oneLine(title_).c_str(),
               dateText().c_str());
  // The point count comes from points_, which is known only now that every row has been written.
  std::fprintf(out, "No. Variables: %zu\nNo. Points: %ld\nVariables:\n", variables_.size(), points_);
  for (std::size_t k = 0; k < variables_.size(); ++k)
    std::fprintf(out, "\t%zu\t%s\t%s\n", k, variables_[k].first.c_str(), variables_[k].second.c_str());
  std::fputs("Binary:\n", out);
  std::FILE* in = std::fopen(points_file_.writtenPath().c_str(), "rb");
  if (in == nullptr) throw OutputError("cannot write " + file_.path() + ": " + std::strerror(errno));
  const int error = copyStream(in, out);
  std::fclose(in);
  if (error != 0) throw OutputError("cannot write " + file_.path() + ": " + std::strerror(error));
  file_.commit();
}

std::size_t joinRawFiles(const std::vector<std::string>& parts, const std::string& path) {
  OutputFile file(path, OutputFile::Kind::Final);
  std::size_t plots = 0;
  for (const auto& part : parts) {
    std::FILE* in = std::fopen(part.c_str(), "rb");
    // A part that cannot be opened is skipped without an error and is not counted. A read or write
    // error on an opened part throws, and the target is then left uncommitted.
    if (in == nullptr) continue;
    const int error = copyStream(in, file.stream());
    std::fclose(in);
    if (error != 0) throw OutputError("cannot write " + path + ": " + std::strerror(error));
    ++plots;
  }
  file.commit();
  return plots;
}

}  // namespace qsim
