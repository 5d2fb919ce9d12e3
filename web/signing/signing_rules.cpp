/*
 * Holds the rules the signing pages rely on: which link kinds exist and which public page each one
 * opens, the shape a token must have, how a short signing link is built from an origin, how a path
 * returned by the backend is checked, and which languages a page offers and picks. It also builds
 * the two consignment mails. Each mail builder picks a Wording row by the contract language, fills
 * its {dealer}, {no} and {days} placeholders and joins the parts with blank lines, forcing names
 * and subjects onto one line. Nothing here keeps mutable state, so any worker thread can call it.
 */
#include "signing/signing_rules.h"

#include <array>

#include "i18n/catalogue.h"

namespace corvanta::web::signing {
namespace {

// This order is also the order of the page's language switcher. contractLanguage maps any other
// value to "en".
constexpr std::array<std::string_view, 5> kContractLanguages = {"en", "de", "it", "fr", "es"};

// The wording of the consignment mails in the five contract languages.
struct Wording {
    std::string_view lang;
    std::string_view requestSubject, signedSubject, requestLead, signedLead, linkSentence,
        barePrefix, onFile, question, regards;
};
constexpr Wording kWordings[] = {
    {"en", "Please sign your consignment agreement with {dealer} — {no}",
     "Your signed consignment agreement with {dealer} — {no}",
     "Please review and sign the consignment agreement for the instrument(s) you have placed "
     "with {dealer}.",
     "Thank you for entrusting your instrument(s) to {dealer}. Your fully signed consignment "
     "agreement is ready to download below.",
     "This link opens your agreement directly and works for {days} days.",
     "Or copy and paste this link:",
     "A copy of the signed agreement is on file with {dealer} and available on request.",
     "If you have any questions, please reply to this email.", "Warm regards,"},
    {"de", "Bitte unterschreiben: Kommissionsvertrag mit {dealer} — {no}",
     "Ihr unterschriebener Kommissionsvertrag mit {dealer} — {no}",
     "bitte prüfen und unterschreiben Sie den Kommissionsvertrag für das Instrument bzw. die "
     "Instrumente, die Sie {dealer} anvertraut haben.",
     "vielen Dank, dass Sie {dealer} Ihr Instrument anvertrauen. Ihren vollständig "
     "unterschriebenen Kommissionsvertrag können Sie unten herunterladen.",
     "Der Link öffnet Ihren Vertrag direkt und ist {days} Tage gültig.",
     "Oder kopieren Sie diesen Link in Ihren Browser:",
     "Eine Kopie des unterschriebenen Vertrags liegt bei {dealer} und wird Ihnen auf Wunsch "
     "zugesandt.",
     "Bei Fragen antworten Sie einfach auf diese E-Mail.", "Mit freundlichen Grüßen"},
    {"it", "Da firmare: contratto di conto vendita con {dealer} — {no}",
     "Il Suo contratto di conto vendita firmato con {dealer} — {no}",
     "La preghiamo di leggere e firmare il contratto di conto vendita per lo strumento o gli "
     "strumenti affidati a {dealer}.",
     "Grazie per aver affidato il Suo strumento a {dealer}. Qui sotto può scaricare il contratto "
     "di conto vendita firmato da entrambe le parti.",
     "Il link apre direttamente il Suo contratto ed è valido per {days} giorni.",
     "Oppure copi questo link nel browser:",
     "Una copia del contratto firmato è conservata presso {dealer} ed è disponibile su "
     "richiesta.",
     "Per qualsiasi domanda può rispondere a questa e-mail.", "Cordiali saluti,"},
    {"fr", "À signer : contrat de dépôt-vente avec {dealer} — {no}",
     "Votre contrat de dépôt-vente signé avec {dealer} — {no}",
     "Veuillez relire et signer le contrat de dépôt-vente pour le ou les instruments que vous "
     "avez confiés à {dealer}.",
     "Merci d’avoir confié votre instrument à {dealer}. Votre contrat de dépôt-vente signé par "
     "les deux parties est à télécharger ci-dessous.",
     "Ce lien ouvre directement votre contrat et reste valable {days} jours.",
     "Ou copiez ce lien dans votre navigateur :",
     "Une copie du contrat signé est conservée par {dealer} et disponible sur demande.",
     "Pour toute question, répondez simplement à cet e-mail.", "Bien cordialement,"},
    {"es", "Para firmar: contrato de consignación con {dealer} — {no}",
     "Su contrato de consignación firmado con {dealer} — {no}",
     "Le rogamos que revise y firme el contrato de consignación del instrumento o los "
     "instrumentos que ha confiado a {dealer}.",
     "Gracias por confiar su instrumento a {dealer}. A continuación puede descargar su contrato "
     "de consignación firmado por ambas partes.",
     "Este enlace abre directamente su contrato y es válido durante {days} días.",
     "O copie este enlace en su navegador:",
     "Una copia del contrato firmado queda archivada en {dealer} y está disponible si la "
     "solicita.",
     "Si tiene alguna pregunta, responda a este correo.", "Un cordial saludo,"},
};

// A linear search over five rows. An unknown code falls back to the first row, which is English.
const Wording& wording(std::string_view lang) {
    for (const auto& w : kWordings)
        if (w.lang == lang) return w;
    return kWordings[0];
}

// Line breaks and other control characters become spaces: a subject or name is one line.
std::string oneLine(std::string_view s) {
    std::string out;
    // Bytes below 0x20, and DEL, become spaces, so "A\r\nB" gives "A  B". The cast keeps bytes of
    // 0x80 and above, so UTF-8 names pass through unchanged.
    for (char c : s) out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
    return out;
}

// Makes one left-to-right pass. Inserted values are not scanned again, so a dealer named "{no}"
// stays literal, and unmatched braces are copied one character at a time.
std::string fill(std::string_view text, const MailInput& in) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        auto take = [&](std::string_view key, const std::string& value) {
            if (text.substr(i, key.size()) != key) return false;
            out += value;
            i += key.size();
            return true;
        };
        // The dealer and the number are forced onto one line. {days} comes from kLinkDays.
        if (take("{dealer}", oneLine(in.dealer)) || take("{no}", oneLine(in.number)) ||
            take("{days}", std::to_string(kLinkDays)))
            continue;
        out += text[i++];
    }
    return out;
}

std::string greeting(const MailInput& in) {
    // An empty name gives no salutation line. "Ada Lee" gives "Ada Lee," followed by a blank line.
    return in.name.empty() ? std::string() : oneLine(in.name) + ",\n\n";
}

}  // namespace

std::optional<std::string> publicPagePrefix(std::string_view kind) {
    // Only these two kinds have a page. Any other kind makes wellFormed checks upstream and
    // signingLink refuse it.
    if (kind == "consign") return std::string("/public/sign-consignment/");
    if (kind == "loan") return std::string("/public/sign/");
    return std::nullopt;
}

bool wellFormedToken(std::string_view token) {
    // The token must be exactly 64 characters of lowercase hex; any uppercase letter fails.
    if (token.size() != 64) return false;
    for (char c : token)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::optional<std::string> signingLink(std::string_view origin, std::string_view kind,
                                       std::string_view token) {
    if (!publicPagePrefix(kind) || !wellFormedToken(token)) return std::nullopt;
    while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
    auto scheme = origin.find("://");
    if (scheme == std::string_view::npos || scheme == 0 || scheme + 3 >= origin.size() ||
        origin.find('/', scheme + 3) != std::string_view::npos ||
        origin.find_first_of(" \t\r\n?#\\") != std::string_view::npos)
        return std::nullopt;
    return std::string(origin) + "/s/" + std::string(kind) + "/" + std::string(token);
}

bool ownSigningPath(std::string_view url, std::string_view kind) {
    auto prefix = publicPagePrefix(kind);
    // The whole url must start with the kind's page prefix and be at most 200 characters long.
    if (!prefix || url.rfind(*prefix, 0) != 0 || url.size() > 200) return false;
    std::string_view id = url.substr(prefix->size());
    if (id.empty()) return false;
    // The id part must be non-empty lowercase hex or dashes, so "/public/sign/AB" fails.
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-')) return false;
    return true;
}

std::string contractLanguage(std::string_view language) {
    for (auto l : kContractLanguages)
        if (l == language) return std::string(l);
    return "en";
}

std::vector<std::string> pageLanguages(std::string_view visitorLanguage) {
    std::vector<std::string> out(kContractLanguages.begin(), kContractLanguages.end());
    // The visitor's language is added only when the catalogue supports it and it is not already
    // one of the five. contractLanguage returns the input unchanged exactly when it is in the
    // list.
    if (i18n::isSupported(visitorLanguage) && contractLanguage(visitorLanguage) != visitorLanguage)
        out.emplace_back(visitorLanguage);
    return out;
}

std::string pageLanguage(std::string_view asked, std::string_view visitorLanguage,
                         std::string_view contract) {
    auto offered = pageLanguages(visitorLanguage);
    // Tries the asked, then the visitor, then the contract language, taking the first one on
    // offer. Asked "xx" with visitor "de" gives "de".
    for (std::string_view pick : {asked, visitorLanguage, contract})
        for (const auto& l : offered)
            if (l == pick) return l;
    return "en";
}

Mail requestMail(const MailInput& in) {
    const Wording& w = wording(contractLanguage(in.language));
    Mail m;
    m.subject = oneLine(fill(w.requestSubject, in));
    // The parts run in a fixed order: greeting, lead, the raw link, the validity sentence, the
    // question, the regards line and the dealer's name.
    m.text = greeting(in) + fill(w.requestLead, in) + "\n\n" + in.link + "\n\n" +
             fill(w.linkSentence, in) + "\n\n" + std::string(w.question) + "\n\n" +
             std::string(w.regards) + "\n" + oneLine(in.dealer) + "\n";
    return m;
}

Mail signedCopyMail(const MailInput& in) {
    const Wording& w = wording(contractLanguage(in.language));
    Mail m;
    m.subject = oneLine(fill(w.signedSubject, in));
    m.text = greeting(in) + fill(w.signedLead, in) + "\n\n";
    // The link block is added only when a link is given. The signed-copy mail from the consignment
    // page passes an empty link, so it leaves this block out.
    if (!in.link.empty())
        m.text +=
            std::string(w.barePrefix) + "\n" + in.link + "\n\n" + fill(w.linkSentence, in) + "\n\n";
    m.text += fill(w.onFile, in) + "\n\n" + std::string(w.question) + "\n\n" +
              std::string(w.regards) + "\n" + oneLine(in.dealer) + "\n";
    return m;
}

}  // namespace corvanta::web::signing
