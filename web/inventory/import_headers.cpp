/*
 * Turns a spreadsheet column header into the name of the instrument field it stands for.
 * normalizeHeader first passes the header through detail::foldForSearch, then walks the result one
 * code point at a time with ICU, keeping letters and digits and collapsing everything else into
 * single blanks. importFieldOf compares that normalised text for exact equality with every alias
 * in kAliases, in table order. Because matching is exact, the aliases are written already
 * normalised. The table is read-only, so neither function keeps state between calls.
 */
#include "inventory/import_headers.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "inventory/unicode_text.h"

namespace corvanta::web::inventory {
namespace {

// One import field and the header spellings that map to it. Each spelling must already be in
// normalised form, since matching is exact. If a spelling appears under two fields, the earlier
// entry in kAliases wins.
struct Aliases {
    std::string_view field;
    std::initializer_list<std::string_view> names;
};

// clang-format off
const Aliases kAliases[] = {
    {"stockNo", {"stockno", "stock no", "stock number", "inventory no", "inventory number", "nummer",
                 "inventarnummer", "inventar nr", "lagernummer", "sku", "id", "n inventario",
                 "nr inventario", "numero inventario", "numero", "inventario", "codice", "cod",
                 "rif", "riferimento", "n inventaire", "no inventaire", "numero inventaire",
                 "reference", "ref", "no inventario", "referencia"}},
    {"type", {"type", "typ", "kategorie", "category", "instrument", "tipo", "categoria",
              "strumento", "categorie", "instrumento"}},
    {"maker", {"maker", "geigenbauer", "hersteller", "erbauer", "luthier", "bogenmacher", "autore",
               "liutaio", "costruttore", "archettaio", "auteur", "facteur", "archetier", "autor",
               "constructor", "fabricante", "tillverkare", "byggare", "instrumentbyggare",
               "instrumentmakare", "bouwer", "vioolbouwer", "vervaardiger", "strijkstokmaker",
               "construtor", "arqueteiro"}},
    {"city", {"city", "stadt", "ort", "origin", "herkunft", "citta", "luogo", "provenienza",
              "origine", "ville", "lieu", "ciudad", "lugar", "origen", "stad", "plats", "ursprung",
              "plaats", "herkomst", "cidade", "origem"}},
    {"year", {"year", "jahr", "baujahr", "date", "anno", "annee", "ano", "ar", "byggar", "jaar",
              "bouwjaar", "ano de construcao"}},
    {"instrumentName", {"name", "instrumentname", "instrument name", "beiname", "nickname", "nome",
                        "soprannome", "nom", "nombre"}},
    {"priceAmount", {"price", "preis", "net price", "netto", "nettopreis", "price net", "prezzo",
                     "prezzo netto", "prix", "prix net", "precio", "precio neto", "pris", "prijs",
                     "preco"}},
    {"priceAmountGross", {"gross price", "brutto", "bruttopreis", "price gross", "vk",
                          "asking price", "sales price", "selling price", "verkaufspreis",
                          "prezzo lordo", "lordo", "prezzo di vendita", "prix brut",
                          "prix de vente", "precio bruto", "precio de venta"}},
    {"priceCurrency", {"currency", "wahrung", "waehrung", "ccy", "valuta", "devise", "monnaie",
                       "moneda", "divisa", "munt", "moeda"}},
    {"status", {"status", "stato", "statut", "estado"}},
    {"owner", {"owner", "eigentumer", "eigentuemer", "besitzer", "kommittent", "proprietario",
               "proprietaire", "propietario", "agare", "eigenaar"}},
    {"description", {"description", "beschreibung", "descrizione", "descripcion", "beskrivning",
                     "omschrijving", "descricao"}},
    {"measurements", {"measurements", "masse", "misure", "mesures", "medidas"}},
    {"notes", {"notes", "notizen", "bemerkungen", "anmerkungen", "note", "remarques", "notas",
               "observaciones", "anteckningar", "kommentarer", "opmerkingen", "notities",
               "observacoes"}},
};
// clang-format on

}  // namespace

std::string normalizeHeader(std::string_view header) {
    std::string folded = detail::foldForSearch(header);
    icu::UnicodeString in = icu::UnicodeString::fromUTF8(folded);
    icu::UnicodeString out;
    bool gap = false;
    // i advances by the code point's UTF-16 length because char32At reads a surrogate pair as one
    // character.
    for (int32_t i = 0; i < in.length();) {
        UChar32 c = in.char32At(i);
        i += U16_LENGTH(c);
        // Handled apart so that a header such as "maße" becomes "masse", which is the measurements
        // alias.
        if (c == 0x00DF) {  // ß
            if (gap && !out.isEmpty()) out.append(UChar32(' '));
            gap = false;
            out.append(icu::UnicodeString(u"ss"));
        } else if (u_isalnum(c)) {
            // A pending gap becomes one blank only before the next kept character, and only when
            // output already exists. So "--stock  no.." gives "stock no": leading and trailing
            // separators vanish and inner runs collapse.
            if (gap && !out.isEmpty()) out.append(UChar32(' '));
            gap = false;
            out.append(c);
        } else {
            gap = true;
        }
    }
    std::string s;
    out.toUTF8String(s);
    return s;
}

// A header that normalises to empty text matches nothing, since no alias is empty. The returned
// view points into the static table, so it outlives the header argument.
std::optional<std::string_view> importFieldOf(std::string_view header) {
    std::string h = normalizeHeader(header);
    for (const auto& a : kAliases)
        for (auto name : a.names)
            if (name == h) return a.field;
    return std::nullopt;
}

}  // namespace corvanta::web::inventory
