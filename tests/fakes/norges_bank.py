"""A fake of Norges Bank's exchange-rate data service on 127.0.0.1, for the currency tool
(reached through ORBRAND_NORGES_BANK_API).

Serves GET /B.<CUR>.NOK.SP?format=csv&startPeriod=...&endPeriod=... with the rows of the table
below whose day lies in the asked period, as CSV with ";" between fields. Some codes answer
otherwise:
  USD  business days of May 2026 (Friday 2026-05-15 is 10.1234), no rows on weekends
  JPY  quoted per 100 units (UNIT_MULT 2, "68,5" for 2026-05-15)
  SEK  a header with byte-order marks, the columns in another order, CRLF line ends, and rows
       that do not read
  TOD  one row on the asked end day, whatever it is (for "today")
  NON  404;  ERR  500;  SLO  answers after 30 seconds
Built on http_fake, so GET /__fake__/requests lists (and counts) every request.
"""

import datetime
import os
import sys
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_fake  # noqa: E402

HEADER = ("KEY;FREQ;Frequency;BASE_CUR;Base Currency;QUOTE_CUR;Quote Currency;TENOR;Tenor;DECIMALS;"
          "CALCULATED;UNIT_MULT;Unit Multiplier;COLLECTION;Collection Indicator;TIME_PERIOD;OBS_VALUE")


def usd_rows():
    rows = {}
    day = datetime.date(2026, 5, 1)
    while day.month == 5:
        if day.weekday() < 5:
            rows[day] = "10.%04d" % (1000 + day.day)
        day += datetime.timedelta(days=1)
    rows[datetime.date(2026, 5, 15)] = "10.1234"
    return rows


def line(code, mult, day, value):
    return ("B.%s.NOK.SP;B;Business;%s;%s;NOK;Norwegian krone;SP;Spot;4;false;%s;Units;C;ECB concertation time;%s;%s"
            % (code, code, code, mult, day.isoformat(), value))


def answer(request):
    target = urllib.parse.urlsplit(request["path"])
    parts = target.path.strip("/").split(".")
    if len(parts) != 4 or parts[0] != "B" or parts[2:] != ["NOK", "SP"]:
        return {"status": 404, "body": "no such series"}
    code = parts[1]
    query = urllib.parse.parse_qs(target.query)
    try:
        start = datetime.date.fromisoformat(query["startPeriod"][0])
        end = datetime.date.fromisoformat(query["endPeriod"][0])
    except (KeyError, ValueError):
        return {"status": 400, "body": "bad period"}
    csv = {"Content-Type": "text/csv; charset=utf-8"}
    if code == "NON":
        return {"status": 404, "body": "No data"}
    if code == "ERR":
        return {"status": 500, "body": "oops"}
    if code == "SLO":
        return {"status": 200, "delay": 30, "body": HEADER + "\n", "headers": csv}
    if code == "TOD":
        return {"status": 200, "body": HEADER + "\n" + line(code, 0, end, "2.5") + "\n", "headers": csv}
    if code == "JPY":
        rows = {datetime.date(2026, 5, 15): "68,5"}
        text = HEADER + "\n" + "".join(line(code, 2, d, v) + "\n" for d, v in rows.items() if start <= d <= end)
        return {"status": 200, "body": text, "headers": csv}
    if code == "SEK":
        lines = ["\ufeff\ufeffOBS_VALUE;TIME_PERIOD;UNIT_MULT"]
        lines.append("0,9512;2026-05-14;0")
        lines.append("not a number;2026-05-15;0")
        lines.append("0,9999;15.05.2026;0")
        lines.append("0,95")
        return {"status": 200, "body": "\r\n".join(lines) + "\r\n", "headers": csv}
    if code == "USD":
        rows = usd_rows()
        text = HEADER + "\n" + "".join(line(code, 0, d, v) + "\n"
                                       for d, v in sorted(rows.items(), reverse=True) if start <= d <= end)
        return {"status": 200, "body": text, "headers": csv}
    return {"status": 404, "body": "No data"}


if __name__ == "__main__":
    sys.exit(http_fake.serve(answer))
