// The vault's formats against OpenSSL's own figures, measured in the same run:
//   - seal and open of a 64-byte field (JSON text of 64 bytes, the derived key cached, the
//     padding and base64url included) against `openssl speed -evp aes-256-gcm -bytes 64`;
//   - vault files of 16 KiB and 1 MiB against the same at those sizes;
//   - PBKDF2-SHA-256 at 600,000 iterations (after NFKC) against `openssl kdf`, and a whole
//     unlock (private key opened by passphrase, workspace key unwrapped) against the same.
// Times are CPU time (ours of this process, OpenSSL's of its child), as `openssl speed` counts.
// Prints each figure and the ratio. Run: build/bin/bench_vault [seconds per figure, default 2]
#include <sys/resource.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>

#include "vault/crypto.h"
#include "vault/member_keys.h"
#include "vault/vault.h"

namespace {

using namespace corvanta::web::vault;

double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double childCpuSeconds() {
    rusage r{};
    getrusage(RUSAGE_CHILDREN, &r);
    auto s = [](timeval t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return s(r.ru_utime) + s(r.ru_stime);
}

std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    std::array<char, 4096> buf{};
    while (std::size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    pclose(p);
    return out;
}

// Bytes per second of `openssl speed` for one block size (its last line: "AES-256-GCM 123.45k").
double opensslSpeed(std::size_t bytes, int seconds, bool decrypt) {
    std::string out = run("openssl speed " + std::string(decrypt ? "-decrypt " : "") +
                          "-evp aes-256-gcm -bytes " + std::to_string(bytes) + " -seconds " +
                          std::to_string(seconds) + " 2>/dev/null");
    auto k = out.rfind('k');
    auto space = out.rfind(' ', k);
    if (k == std::string::npos || space == std::string::npos) return 0;
    return std::stod(out.substr(space + 1, k - space - 1)) * 1000;
}

template <class F>
double perSecond(double seconds, F&& once) {
    long n = 0;
    double start = cpuSeconds(), now = start;
    while (now - start < seconds) {
        for (int i = 0; i < 64; ++i) once();
        n += 64;
        now = cpuSeconds();
    }
    return static_cast<double>(n) / (now - start);
}

void line(const char* what, double ours, double theirs, const char* unit) {
    std::printf("%-34s ours %12.0f %s   openssl %12.0f %s   ratio %.2f\n", what, ours, unit, theirs,
                unit, theirs > 0 ? ours / theirs : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
    SecretBytes master(32);
    if (!randomBytes(master.data(), master.size())) return 1;
    auto vault = TenantVault::create("bench-tenant", master.span()).value();
    Context where{"bench-tenant", "contacts", "row-1", "notes"};

    // A value whose JSON text is 64 bytes: one bucket, no padding added.
    corvanta::Json value = std::string(62, 'v');
    corvanta::Json text = vault->encryptField(where, value).value();
    double seal = perSecond(seconds, [&] { (void)vault->encryptField(where, value); });
    double open = perSecond(seconds, [&] { (void)vault->decryptField(where, text); });
    line("field seal, 64 bytes", seal, opensslSpeed(64, seconds, false) / 64, "op/s");
    line("field open, 64 bytes", open, opensslSpeed(64, seconds, true) / 64, "op/s");

    for (std::size_t size : {std::size_t{16384}, std::size_t{1} << 20}) {
        Bytes data(size, 0x42);
        Bytes file = vault->encryptBytes(where, data).value();
        double enc = perSecond(seconds, [&] { (void)vault->encryptBytes(where, data); });
        double dec = perSecond(seconds, [&] { (void)vault->decryptBytes(where, file); });
        std::string label = size == 16384 ? "16 KiB" : "1 MiB";
        line(("file encrypt, " + label).c_str(), enc * size, opensslSpeed(size, seconds, false),
             "B/s ");
        line(("file decrypt, " + label).c_str(), dec * size, opensslSpeed(size, seconds, true),
             "B/s ");
    }

    // PBKDF2 at 600,000 iterations: CPU seconds per derivation, lower is better.
    const char* passphrase = "correct horse battery";
    Bytes salt(16, 7);
    double start = cpuSeconds();
    auto normal = nfkc(passphrase).value();
    auto key = pbkdf2(normal.span(), salt, 600000).value();
    double ours = cpuSeconds() - start;
    double before = childCpuSeconds();
    run("openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt pass:'" + std::string(passphrase) +
        "' -kdfopt hexsalt:07070707070707070707070707070707 -kdfopt iter:600000 PBKDF2 "
        ">/dev/null 2>&1");
    double theirs = childCpuSeconds() - before;
    std::printf("%-34s ours %12.3f s      openssl %12.3f s      ratio %.2f (target <= 1.10)\n",
                "PBKDF2-SHA-256, 600000 iterations", ours, theirs,
                theirs > 0 ? ours / theirs : 0.0);
    // A whole unlock: the member's private key opened with the passphrase (600,000 rounds),
    // the workspace key unwrapped, the key ring's vault made; against the same `openssl kdf`.
    auto pair = makeMemberKeyWithPassphrase(passphrase).value();
    corvanta::Json wrapped = wrapTenantKey("bench-tenant", master.span(), pair.publicJwk).value();
    start = cpuSeconds();
    auto memberKey = openWithPassphrase(pair.protectedPrivateKey, pair.publicJwk, passphrase);
    auto opened = openWrappedTenantKey("bench-tenant", wrapped, memberKey.value()).value();
    auto unlocked = TenantVault::create("bench-tenant", opened.span()).value();
    double unlock = cpuSeconds() - start;
    std::printf("%-34s ours %12.3f s      openssl %12.3f s      ratio %.2f\n",
                "unlock, 600000 iterations", unlock, theirs, theirs > 0 ? unlock / theirs : 0.0);
    std::printf("(field and file ratios: ours / openssl, target >= 0.50 for fields)\n");
    return 0;
}
