/*
 * Packs a sealed provenance file into a ZIP archive. The archive holds the file, the time-stamp
 * authority's reply, the certificates from that reply as PEM, a seal.json summary and a README
 * with openssl commands to check it. sealRecordZip first checks that the file's SHA-256 equals the
 * recorded digest. It then builds each part in memory and zips them with the seal time as each
 * entry's modification time. sealRecordFileName derives an ASCII download name from the stock
 * number and seal day.
 */
#include "corvanta/seal_record.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <zip.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "corvanta/provenance_file.h"
#include "corvanta/time.h"

namespace corvanta::provenance {
namespace {

Error invalid(std::string message) {
    return Error("invalid", std::move(message), 422);
}

std::string readmeOf(const SealRecord& r) {
    const SealRecordTexts& t = r.texts;
    std::string out;
    // An empty text is skipped entirely, leaving no line for it.
    auto line = [&out](const std::string& s) {
        if (!s.empty()) out += s + "\n";
    };
    line(t.title);
    out += "\n";
    line(t.confidential);
    line(t.proves);
    line(t.trust);
    out += "\n";
    out += "Time: " + r.sealedAt + "\n";
    out += "SHA-256: " + r.digest + "\n";
    // The host is added in parentheses only when it is known.
    out += "Authority: " + r.authority +
           (r.authorityHost.empty() ? "" : " (" + r.authorityHost + ")") + "\n\n";
    line(t.steps);
    out += "\n";
    out += "  openssl dgst -sha256 provenance-file.json\n";
    out += "  openssl ts -reply -in seal.tsr -text\n";
    out +=
        "  openssl ts -verify -data provenance-file.json -in seal.tsr -CAfile "
        "tsa-certificate.pem\n\n";
    line(t.ca);
    return out;
}

std::string sealJsonOf(const SealRecord& r) {
    // ordered_json keeps keys in insertion order, so seal.json lists them in the order set here.
    nlohmann::ordered_json j;
    j["format"] = std::string(kFormat);
    j["digest_sha256"] = r.digest;
    j["entries"] = r.entries;
    j["time_stamp"] = r.sealedAt;
    j["authority"] = r.authority;
    j["authority_host"] = r.authorityHost;
    j["serial"] = r.serial;
    j["policy"] = r.policy;
    j["files"] = {{"provenance_file", "provenance-file.json"},
                  {"response", "seal.tsr"},
                  {"certificate", "tsa-certificate.pem"}};
    j["contains_owners"] = r.containsOwners;
    return j.dump(2) + "\n";
}

struct ZipFree {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct SourceFree {
    void operator()(zip_source_t* s) const { zip_source_free(s); }
};

Result<std::string> zipOf(const std::vector<std::pair<const char*, const std::string*>>& files,
                          time_t mtime) {
    zip_error_t err;
    zip_error_init(&err);
    // The archive is written into an empty growable buffer source. The extra reference from
    // zip_source_keep lets src outlive the archive's close so its bytes can be read back.
    std::unique_ptr<zip_source_t, SourceFree> src(zip_source_buffer_create(nullptr, 0, 0, &err));
    if (!src) return Error("internal", "zip buffer", 500);
    zip_source_keep(src.get());
    std::unique_ptr<zip_t, ZipFree> archive(zip_open_from_source(src.get(), ZIP_TRUNCATE, &err));
    if (!archive) {
        zip_source_free(src.get());  // the failed open did not take its reference
        return Error("internal", "zip open", 500);
    }
    for (const auto& [name, bytes] : files) {
        // The source is created with freep 0, so it points at the caller's strings and does not
        // own them. They must stay alive until zip_close writes the archive.
        zip_source_t* s = zip_source_buffer(archive.get(), bytes->data(), bytes->size(), 0);
        zip_int64_t index = s ? zip_file_add(archive.get(), name, s, ZIP_FL_ENC_UTF_8) : -1;
        if (index < 0) {
            zip_source_free(s);
            return Error("internal", std::string("zip add ") + name, 500);
        }
        // Each entry gets the seal time, so the archive does not depend on when it was built.
        zip_file_set_mtime(archive.get(), static_cast<zip_uint64_t>(index), mtime, 0);
    }
    // zip_close writes the archive into src and frees the archive, and release stops ZipFree from
    // discarding it again.
    if (zip_close(archive.get()) != 0) return Error("internal", "zip close", 500);
    archive.release();  // closed
    zip_stat_t st;
    // The finished bytes are read back from the kept source: stat for the size, then open, read
    // everything and close.
    if (zip_source_stat(src.get(), &st) != 0 || zip_source_open(src.get()) != 0)
        return Error("internal", "zip read", 500);
    std::string out(static_cast<std::size_t>(st.size), '\0');
    zip_int64_t n = zip_source_read(src.get(), out.data(), st.size);
    zip_source_close(src.get());
    if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) return Error("internal", "zip read", 500);
    return out;
}

}  // namespace

// Parses a DER time-stamp response and returns the certificates in its signed token as
// concatenated PEM. A token without certificates gives an empty string.
Result<std::string> tokenCertificatesPem(std::string_view response) {
    const auto* p = reinterpret_cast<const unsigned char*>(response.data());
    TS_RESP* resp = d2i_TS_RESP(nullptr, &p, static_cast<long>(response.size()));
    PKCS7* token = resp ? TS_RESP_get_token(resp) : nullptr;
    if (!token || !PKCS7_type_is_signed(token)) {
        TS_RESP_free(resp);
        ERR_clear_error();
        return invalid("the time-stamp answer holds no signed token");
    }
    // The token's certificate set may be absent, and the loop then writes nothing.
    STACK_OF(X509)* certs = token->d.sign->cert;
    BIO* out = BIO_new(BIO_s_mem());
    for (int i = 0; certs && i < sk_X509_num(certs); ++i)
        PEM_write_bio_X509(out, sk_X509_value(certs, i));
    char* data = nullptr;
    long n = BIO_get_mem_data(out, &data);
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(out);
    TS_RESP_free(resp);
    return pem;
}

Result<std::string> sealRecordZip(const SealRecord& record) {
    // A file that does not hash to the stored digest is refused before any part is built.
    if (sha256Hex(record.file) != record.digest)
        return invalid("the provenance file does not have the sealed digest");
    auto pem = tokenCertificatesPem(record.response);
    if (!pem) return pem.error();
    std::string sealJson = sealJsonOf(record);
    std::string readme = readmeOf(record);
    time_t mtime = 0;
    // If sealedAt does not parse, mtime stays 0, the Unix epoch.
    if (auto t = parseIso8601(record.sealedAt)) mtime = static_cast<time_t>(toMillis(*t) / 1000);
    return zipOf({{"provenance-file.json", &record.file},
                  {"seal.tsr", &record.response},
                  {"tsa-certificate.pem", &*pem},
                  {"seal.json", &sealJson},
                  {"README.txt", &readme}},
                 mtime);
}

std::string sealRecordFileName(std::string_view stockNo, std::string_view sealDay) {
    UErrorCode status = U_ZERO_ERROR;
    // NFKD splits an accented letter into its base letter and a mark. "Café 12" decomposes to
    // "Cafe" plus a mark, the mark and the space collapse into one dash, and the slug becomes
    // "Cafe-12".
    const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(stockNo.data(), stockNo.size()));
    std::string decomposed;
    (U_SUCCESS(status) ? nfkd->normalize(u, status) : u).toUTF8String(decomposed);
    std::string slug;
    for (char c : decomposed) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
        // Any other byte becomes a dash, including each byte of a non-ASCII character, and runs of
        // dashes collapse to one.
        if (keep)
            slug.push_back(c);
        else if (slug.empty() || slug.back() != '-')
            slug.push_back('-');
    }
    auto trim = [](std::string& s) {
        while (!s.empty() && s.front() == '-') s.erase(s.begin());
        while (!s.empty() && s.back() == '-') s.pop_back();
    };
    trim(slug);
    // Trimmed again because cutting at 40 can leave a dash at the end.
    if (slug.size() > 40) slug.resize(40);
    trim(slug);
    std::string name = "seal";
    if (!slug.empty()) name += "-" + slug;
    // Only the first ten characters of the day are used. Stock "AB 12" with no day gives
    // "seal-AB-12.zip".
    if (!sealDay.empty()) name += "-" + std::string(sealDay.substr(0, 10));
    return name + ".zip";
}

}  // namespace corvanta::provenance
