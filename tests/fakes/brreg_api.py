"""A fake of the Norwegian business register's public JSON API on 127.0.0.1, for the engine's
organisation look-ups (reached through ORBRAND_BRREG_API).

Serves GET /enheter/<nr> (main units) and /underenheter/<nr> (sub-units) from the table below in
the register's own JSON form; an unknown number is 404. Some numbers answer otherwise: 410 Gone
with and without a JSON body, a 500, a 200 whose body is not JSON or not an object, and one that
stalls 5 seconds before answering. Built on http_fake, so GET /__fake__/requests lists (and
counts) every request and answers can be scripted on top.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_fake  # noqa: E402

ENHETER = {
    # A company in good standing.
    "923609016": {"organisasjonsnummer": "923609016", "navn": "Fjordkraft Demo ASA",
                  "stiftelsesdato": "1972-09-18", "registreringsdatoEnhetsregisteret": "1995-03-12",
                  "registrertIMvaregisteret": True, "konkurs": False, "underAvvikling": False,
                  "underTvangsavviklingEllerTvangsopplosning": False},
    # Only a registration date; forced winding-up; not in the VAT register.
    "911111111": {"organisasjonsnummer": "911111111", "navn": "Nystartet AS",
                  "registreringsdatoEnhetsregisteret": "2026-11-02", "registrertIMvaregisteret": False,
                  "konkurs": False, "underAvvikling": False, "underTvangsavviklingEllerTvangsopplosning": True},
    # A bankrupt company, the parent of the sub-unit 973000001.
    "922222222": {"organisasjonsnummer": "922222222", "navn": "Konkursbo Holding AS",
                  "stiftelsesdato": "2001-05-01", "registrertIMvaregisteret": True, "konkurs": True},
    # Deleted, with fields of the wrong JSON type.
    "933333333": {"organisasjonsnummer": "933333333", "navn": 42, "slettedato": "2020-01-01",
                  "stiftelsesdato": 20010501, "registrertIMvaregisteret": "ja", "konkurs": "true",
                  "underAvvikling": None},
}
UNDERENHETER = {
    # A sub-unit in good standing whose company is bankrupt.
    "973000001": {"organisasjonsnummer": "973000001", "navn": "Konkursbo Avd Bergen",
                  "overordnetEnhet": "922222222", "stiftelsesdato": "2010-01-01",
                  "registrertIMvaregisteret": True},
    # A sub-unit without a company.
    "973000002": {"organisasjonsnummer": "973000002", "navn": "Frittstående Avd", "underAvvikling": True},
    # A sub-unit whose company the register does not know.
    "973000003": {"organisasjonsnummer": "973000003", "navn": "Foreldreløs Avd", "overordnetEnhet": "900000009"},
    # A sub-unit whose company lookup fails.
    "973000004": {"organisasjonsnummer": "973000004", "navn": "Avd med feil", "overordnetEnhet": "999000500"},
}
SPECIAL = {
    "999000410": {"status": 410, "json": {"organisasjonsnummer": "999000410", "navn": "Borte AS",
                                           "overordnetEnhet": "923609016", "konkurs": True}},
    "999000411": {"status": 410, "body": "Gone"},
    "999000412": {"status": 410, "body": ""},
    "999000500": {"status": 500, "json": {"message": "internal"}},
    "999000503": {"status": 503, "body": "Service Unavailable"},
    "999000200": {"status": 200, "body": "<html>not json</html>"},
    "999000201": {"status": 200, "json": ["not", "an", "object"]},
    "999000555": {"status": 200, "delay": 5, "json": {"navn": "Treig AS"}},
}


def answer(request):
    path = request["path"].split("?", 1)[0]
    parts = path.strip("/").split("/")
    if len(parts) != 2 or parts[0] not in ("enheter", "underenheter"):
        return {"status": 404, "json": {"message": "no such route"}}
    kind, number = parts
    if number in SPECIAL:
        return SPECIAL[number]
    table = ENHETER if kind == "enheter" else UNDERENHETER
    if number in table:
        return {"status": 200, "json": table[number]}
    return {"status": 404, "json": {"status": 404, "error": "Not Found"}}


if __name__ == "__main__":
    sys.exit(http_fake.serve(answer))
