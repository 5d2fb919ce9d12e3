// Every key the interface looks up exists in English: the templates' {{#t}}key{{/t}} and the
// sources' t("key") / tp("key", …) calls under web/.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "i18n/catalogue.h"

namespace corvanta::i18n {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Comments do not look anything up ("//" at a line's start or after a blank).
std::string withoutLineComments(const std::string& text) {
    static const std::regex comment(R"((^|[ \t])//.*)");
    std::stringstream in(text), out;
    std::string line;
    while (std::getline(in, line)) out << std::regex_replace(line, comment, "$1") << '\n';
    return out.str();
}

TEST(CatalogueKeys, EveryKeyUsedExistsInEnglish) {
    // CTest names the source tree in the environment (a compile definition would put the
    // clone's path into every compile command and defeat the shared compiler cache).
    const char* source = std::getenv("CORVANTA_SOURCE_DIR");
    ASSERT_NE(source, nullptr) << "run through CTest, which sets CORVANTA_SOURCE_DIR";
    const fs::path web = fs::path(source) / "web";
    ASSERT_TRUE(fs::is_directory(web));
    const std::regex templateKey(R"(\{\{#t\}\}\s*([A-Za-z0-9_]+)\s*\{\{/t\}\})");
    const std::regex codeKey(R"re((?:^|[^A-Za-z0-9_:.>])tp?\("([a-z][a-z0-9_]*)"\s*[,)])re");
    const Messages& english = Catalogue::builtIn().english();
    std::set<std::string> missing;
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(web)) {
        if (!entry.is_regular_file()) continue;
        const auto ext = entry.path().extension();
        const std::regex* pattern = nullptr;
        if (ext == ".mustache") pattern = &templateKey;
        if (ext == ".cpp" || ext == ".h") pattern = &codeKey;
        if (!pattern) continue;
        ++files;
        std::string text = readFile(entry.path());
        if (pattern == &codeKey) text = withoutLineComments(text);
        for (std::sregex_iterator it(text.begin(), text.end(), *pattern), end; it != end; ++it) {
            std::string key = (*it)[1];
            if (english.count(key)) continue;
            // A plural family exists through its _other text.
            if (pattern == &codeKey && english.count(key + "_other")) continue;
            missing.insert(fs::relative(entry.path(), web).string() + ": " + key);
        }
    }
    EXPECT_GT(files, 0u);
    std::string list;
    for (const auto& m : missing) list += "\n  " + m;
    EXPECT_TRUE(missing.empty()) << "keys missing in English:" << list;
}

}  // namespace
}  // namespace corvanta::i18n
