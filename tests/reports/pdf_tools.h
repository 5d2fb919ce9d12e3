// What poppler and qpdf say about a PDF, for the document tests: the bytes are written to a
// temporary file and the command-line tools read it.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace corvanta::testing {

// The object owns a temporary copy of the PDF for its lifetime and deletes it in the destructor.
// Each query runs a poppler or qpdf tool on that file again.
class PdfFileOnDisk {
  public:
    explicit PdfFileOnDisk(const std::string& bytes) {
        // The process id keeps concurrent test processes apart, and the counter keeps files within
        // one process apart.
        static int counter = 0;
        path_ = (std::filesystem::temp_directory_path() /
                 ("corvanta-pdf-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) +
                  ".pdf"))
                    .string();
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before any tool reads it.
        std::ofstream(path_, std::ios::binary) << bytes;
    }
    ~PdfFileOnDisk() { std::filesystem::remove(path_); }
    const std::string& path() const { return path_; }

    // Output of `tool path` (stderr joined); `status` gets the exit code.
    std::string run(const std::string& tool, int* status = nullptr) const {
        // Single quotes let the shell pass paths with blanks, and stderr is merged so tool errors
        // show up in the output.
        return exec(tool + " '" + path_ + "' 2>&1", status);
    }

    // The text, white space collapsed to single blanks.
    std::string text() const {
        std::string raw = exec("pdftotext -raw -enc UTF-8 '" + path_ + "' - 2>&1");
        std::string out;
        bool blank = false;
        // Each run of white space becomes one blank, and leading and trailing runs are dropped.
        // For example, "\n a\n\nb \n" becomes "a b".
        for (char c : raw) {
            bool space = c == ' ' || c == '\n' || c == '\t' || c == '\f' || c == '\r';
            if (space) {
                blank = !out.empty();
                continue;
            }
            if (blank) out += ' ';
            blank = false;
            out += c;
        }
        return out;
    }
    std::string pageText(int page) const {
        std::string p = std::to_string(page);
        // The page's line breaks are kept here, unlike text().
        return exec("pdftotext -raw -enc UTF-8 -f " + p + " -l " + p + " '" + path_ + "' - 2>&1");
    }
    int pages() const {
        std::istringstream in(run("pdfinfo"));
        for (std::string line; std::getline(in, line);)
            if (line.rfind("Pages:", 0) == 0) return std::stoi(line.substr(6));
        return 0;
    }
    std::string pageSize() const {
        std::istringstream in(run("pdfinfo"));
        for (std::string line; std::getline(in, line);)
            if (line.rfind("Page size:", 0) == 0) {
                // This skips the padding after the 10-character "Page size:" label.
                auto start = line.find_first_not_of(' ', 10);
                return line.substr(start);
            }
        return {};
    }
    // Names of fonts that are not embedded (empty when all are).
    std::vector<std::string> fontsNotEmbedded(std::vector<std::string>* all = nullptr) const {
        std::vector<std::string> missing;
        for (const auto& fields : tableRows(run("pdffonts"))) {
            if (fields.size() < 6) continue;
            if (all) all->push_back(fields[0]);
            // The type column can hold several words, so emb is counted from the end. After it
            // come sub, uni and the two-part object id.
            if (fields[fields.size() - 5] != "yes") missing.push_back(fields[0]);
        }
        return missing;
    }
    // Type and encoding of each image (pdfimages -list): "image/jpeg", "smask/image" …
    std::vector<std::string> imageKinds() const {
        std::vector<std::string> kinds;
        for (const auto& fields : tableRows(run("pdfimages -list")))
            if (fields.size() > 8) kinds.push_back(fields[2] + "/" + fields[8]);
        return kinds;
    }
    bool qpdfCheck(std::string* output = nullptr) const {
        int status = -1;
        std::string out = run("qpdf --check", &status);
        if (output) *output = out;
        return status == 0;
    }

  private:
    // The rows below a tool's "----" rule, split at blanks.
    static std::vector<std::vector<std::string>> tableRows(const std::string& output) {
        std::vector<std::vector<std::string>> rows;
        std::istringstream in(output);
        bool below = false;
        for (std::string line; std::getline(in, line);) {
            // The tools print a dashed rule under the header, and only the rows below it are data.
            if (line.rfind("----", 0) == 0) {
                below = true;
                continue;
            }
            if (!below || line.empty()) continue;
            std::vector<std::string> fields;
            std::istringstream f(line);
            for (std::string w; f >> w;) fields.push_back(w);
            rows.push_back(std::move(fields));
        }
        return rows;
    }

    static std::string exec(const std::string& cmd, int* status = nullptr) {
        std::string out;
        FILE* p = ::popen(cmd.c_str(), "r");
        if (!p) return out;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        int rc = ::pclose(p);
        // A process that did not exit normally, for example one killed by a signal, reports -1.
        if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
        return out;
    }

    std::string path_;
};

}  // namespace corvanta::testing
