// The summary for people (text) and for scripts (JSON).
#include <cstring>
#include <string_view>

#include "launcher/summary.h"

namespace vorkel::collect {

namespace {

// Beyond this many names a warning's list is cut short in the text; the JSON has them all.
constexpr size_t kItemsShown = 20;

std::string Bytes(uint64_t n) {
  return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

std::string Padded(const std::string& text, size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::string RightAligned(const std::string& text, size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

std::string Outcome(const ProgramOutcome& p) {
  std::string program = p.argv.empty() ? "the program" : p.argv.front();
  if (p.signal != 0) {
    const char* name = strsignal(p.signal);
    return program + " was ended by signal " + std::to_string(p.signal) +
           (name != nullptr ? std::string(" (") + name + ")" : std::string());
  }
  return program + " exited with status " + std::to_string(p.exit_code);
}

size_t NameWidth(const std::vector<FileEntry>& files) {
  size_t width = 0;
  for (const FileEntry& f : files) {
    width = std::max(width, f.name.size());
  }
  return width;
}

void AppendFiles(std::string& out, const std::vector<FileEntry>& files, const char* indent) {
  const size_t width = NameWidth(files);
  for (const FileEntry& f : files) {
    out += indent + Padded(f.name, width) + "  " + RightAligned(Bytes(f.size), 14) + "\n";
  }
}

// Appends `text` as a JSON string. Bytes that are not UTF-8 (file names are bytes) become
// U+FFFD, so that the document stays valid for any parser.
void AppendJsonString(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20) {
      const char* named = c == '\n' ? "\\n" : c == '\t' ? "\\t" : c == '\r' ? "\\r" : nullptr;
      if (named != nullptr) {
        out += named;
      } else {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
      }
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else {
      // The length of a well-formed sequence starting here, or 0.
      size_t length = 0;
      uint32_t lowest = 0;
      if (c >= 0xc2 && c <= 0xdf) {
        length = 2;
        lowest = 0x80;
      } else if (c >= 0xe0 && c <= 0xef) {
        length = 3;
        lowest = 0x800;
      } else if (c >= 0xf0 && c <= 0xf4) {
        length = 4;
        lowest = 0x10000;
      }
      uint32_t code = length == 2 ? c & 0x1f : length == 3 ? c & 0x0f : c & 0x07;
      bool valid = length != 0 && i + length <= text.size();
      for (size_t k = 1; valid && k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        valid = (next & 0xc0) == 0x80;
        code = (code << 6) | (next & 0x3f);
      }
      valid = valid && code >= lowest && code <= 0x10ffff && (code < 0xd800 || code > 0xdfff);
      if (valid) {
        out.append(text.substr(i, length));
        i += length;
      } else {
        out += "\\ufffd";
        ++i;
      }
    }
  }
  out += '"';
}

std::string JsonString(std::string_view text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

// Joins already formatted JSON values into an array, one per line at `indent`.
std::string JsonArray(const std::vector<std::string>& values, const std::string& indent) {
  if (values.empty()) {
    return "[]";
  }
  std::string out = "[\n";
  for (size_t i = 0; i < values.size(); ++i) {
    out += indent + "  " + values[i] + (i + 1 < values.size() ? ",\n" : "\n");
  }
  return out + indent + "]";
}

std::string JsonStrings(const std::vector<std::string>& texts, const std::string& indent) {
  std::vector<std::string> values;
  for (const std::string& t : texts) {
    values.push_back(JsonString(t));
  }
  return JsonArray(values, indent);
}

std::string JsonFiles(const std::vector<FileEntry>& files, const std::string& indent) {
  std::vector<std::string> values;
  for (const FileEntry& f : files) {
    values.push_back("{\"name\": " + JsonString(f.name) + ", \"size\": " + std::to_string(f.size) +
                     "}");
  }
  return JsonArray(values, indent);
}

std::string JsonKernels(const std::vector<KernelDirectory>& kernels, const std::string& indent) {
  std::vector<std::string> values;
  const std::string inner = indent + "    ";
  for (const KernelDirectory& k : kernels) {
    values.push_back("{\n" + inner + "\"directory\": " + JsonString(k.directory) + ",\n" + inner +
                     "\"kernel\": " + JsonString(k.kernel) + ",\n" + inner +
                     "\"counter\": " + std::to_string(k.counter) + ",\n" + inner +
                     "\"size\": " + std::to_string(k.size) + ",\n" + inner +
                     "\"empty\": " + (k.Empty() ? "true" : "false") + ",\n" + inner +
                     "\"unterminated\": " + JsonStrings(k.unterminated, inner) + ",\n" + inner +
                     "\"files\": " + JsonFiles(k.files, inner) + "\n" + indent + "  }");
  }
  return JsonArray(values, indent);
}

}  // namespace

std::string FormatText(const Summary& s) {
  std::string out = "vorkel-collect: summary of " + s.data_path.string() + "\n";
  if (s.program) {
    out += "  program: " + Outcome(*s.program) + "\n";
  }
  if (!s.data_path_exists) {
    out += "  the data directory does not exist\n";
  }
  out += "  device binaries: " + std::to_string(s.binaries.size()) + " dumped";
  if (s.earlier_binaries > 0) {
    out += " (and " + std::to_string(s.earlier_binaries) + " from an earlier run, not listed)";
  }
  out += "\n";
  AppendFiles(out, s.binaries, "    ");
  out += "  kernels: " + std::to_string(s.kernels.size()) + " collected, in launch order\n";
  size_t width = 0;
  for (const KernelDirectory& k : s.kernels) {
    width = std::max(width, k.directory.size());
  }
  for (const KernelDirectory& k : s.kernels) {
    out += "    " + Padded(k.directory, width) + "  " + std::to_string(k.files.size()) +
           (k.files.size() == 1 ? " log file, " : " log files, ") + Bytes(k.size) +
           (k.Empty() ? "  (empty)" : "") + "\n";
    AppendFiles(out, k.files, "      ");
  }
  if (s.camodel_log_path) {
    out += "  simulator logs in " + s.camodel_log_path->string() + ": " +
           (s.uncollected_logs.empty()
                ? std::string("all collected")
                : std::to_string(s.uncollected_logs.size()) + " still holding data") +
           "\n";
  }
  if (s.warnings.empty()) {
    out += "  warnings: none\n";
    return out;
  }
  out += "  warnings: " + std::to_string(s.warnings.size()) + "\n";
  for (const Warning& w : s.warnings) {
    out += "    warning: " + w.message + (w.items.empty() ? "\n" : ":\n");
    for (size_t i = 0; i < w.items.size() && i < kItemsShown; ++i) {
      out += "      " + w.items[i] + "\n";
    }
    if (w.items.size() > kItemsShown) {
      out += "      ... and " + std::to_string(w.items.size() - kItemsShown) +
             " more (all of them in the JSON summary)\n";
    }
  }
  return out;
}

std::string FormatJson(const Summary& s) {
  std::string program = "null";
  if (s.program) {
    program =
        "{\n    \"argv\": " + JsonStrings(s.program->argv, "    ") + ",\n    \"exit_code\": " +
        (s.program->signal != 0 ? std::string("null") : std::to_string(s.program->exit_code)) +
        ",\n    \"signal\": " +
        (s.program->signal != 0 ? std::to_string(s.program->signal) : std::string("null")) +
        ",\n    \"status\": " + std::to_string(s.program->Status()) + "\n  }";
  }
  std::vector<std::string> warnings;
  for (const Warning& w : s.warnings) {
    warnings.push_back("{\n      \"kind\": " + JsonString(w.kind) +
                       ",\n      \"message\": " + JsonString(w.message) +
                       ",\n      \"items\": " + JsonStrings(w.items, "      ") + "\n    }");
  }
  std::string out = "{\n";
  out += "  \"version\": " + JsonString(VORKEL_VERSION) + ",\n";
  out += "  \"data_path\": " + JsonString(s.data_path.string()) + ",\n";
  out += "  \"data_path_exists\": " + std::string(s.data_path_exists ? "true" : "false") + ",\n";
  out += "  \"camodel_log_path\": " +
         (s.camodel_log_path ? JsonString(s.camodel_log_path->string()) : "null") + ",\n";
  out += "  \"program\": " + program + ",\n";
  out += "  \"binaries\": " + JsonFiles(s.binaries, "  ") + ",\n";
  out += "  \"earlier_binaries\": " + std::to_string(s.earlier_binaries) + ",\n";
  out += "  \"kernels\": " + JsonKernels(s.kernels, "  ") + ",\n";
  out += "  \"earlier_kernels\": " + JsonKernels(s.earlier_kernels, "  ") + ",\n";
  out += "  \"uncollected_logs\": " + JsonFiles(s.uncollected_logs, "  ") + ",\n";
  out += "  \"warnings\": " + JsonArray(warnings, "  ") + "\n";
  out += "}\n";
  return out;
}

}  // namespace vorkel::collect
