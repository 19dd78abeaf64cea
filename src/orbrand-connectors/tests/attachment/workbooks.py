"""Writes the workbooks of the attachment reader's tests to standard output.

  raw [bzip2|encrypted|bad-crc]  members as JSON {"name": "text"} on standard input, zipped
                                 as they stand (deflated), optionally spoiled as named
  big                            a workbook whose sheet part inflates past 32 MiB
  openpyxl                       a workbook written by openpyxl (two sheets, 5,003 rows)
  dates 1900|1904 typed|untyped  openpyxl dates, their number cells typed t="n" as openpyxl
                                 writes them or untyped as Excel writes them; then, on standard
                                 error, the dates openpyxl reads back
"""
import datetime
import io
import json
import sys
import zipfile


def zipped(members, method=zipfile.ZIP_DEFLATED):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as archive:
        for name, text in members.items():
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
            info.compress_type = method
            archive.writestr(info, text.encode("utf-8", "surrogateescape") if isinstance(text, str) else text)
    return out.getvalue()


def spoil(data, local_offset, central_offset, bits):
    # Flips bits of every member's local and central headers alike.
    data = bytearray(data)
    for signature, offset in ((b"PK\x03\x04", local_offset), (b"PK\x01\x02", central_offset)):
        at = data.find(signature)
        while at >= 0:
            data[at + offset] ^= bits
            at = data.find(signature, at + 4)
    return bytes(data)


def raw(how):
    members = json.load(sys.stdin)
    if how == "bzip2":
        return zipped(members, zipfile.ZIP_BZIP2)
    data = zipped(members)
    if how == "encrypted":  # the general-purpose flag "encrypted"
        return spoil(data, 6, 8, 0x01)
    if how == "bad-crc":  # the CRC-32's first byte
        return spoil(data, 14, 16, 0xFF)
    return data


def big():
    import openpyxl
    book = io.BytesIO()
    openpyxl.Workbook().save(book)
    with zipfile.ZipFile(book) as source:
        members = {name: source.read(name) for name in source.namelist()}
    members["xl/worksheets/sheet1.xml"] = (
        b'<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData/>'
        + b" " * (32 * 1024 * 1024) + b"</worksheet>")
    return zipped(members)


def with_openpyxl():
    import openpyxl
    book = openpyxl.Workbook()
    first = book.active
    first.title = "Bank"
    first.append(["Dato", "Tekst", "Beløp", "Bokført"])
    first.append([datetime.datetime(2024, 1, 1), 'Kaffe, "svart"', -49.5, True])
    first.append([None, "to\nlinjer", 1000, False])
    second = book.create_sheet("Lang")
    for row in range(1, 5004):
        second.append([row])
    out = io.BytesIO()
    book.save(out)
    return out.getvalue()


def dates(system, typed):
    # Serials a day's fraction, a leap day and the last second apart. openpyxl reads back what a
    # 1904 workbook means; the 1900 system is counted the usual way, from 1899-12-30.
    import openpyxl
    if system == "1904":
        values = [1, 1.5, 366.25, 45292, 45292.5]
    else:
        values = [0, 1, 59, 60, 61, 1.5, 0.00001, 45292, 45292.5, 45292.999994, 2958465.5]
    book = openpyxl.Workbook()
    if system == "1904":
        book.epoch = openpyxl.utils.datetime.CALENDAR_MAC_1904
    sheet = book.active
    for value in values:
        sheet.append([value])
        sheet.cell(row=sheet.max_row, column=1).number_format = "yyyy-mm-dd hh:mm"
    out = io.BytesIO()
    book.save(out)
    if system == "1904":
        moments = [value for (value,) in openpyxl.load_workbook(io.BytesIO(out.getvalue())).active.iter_rows(
            values_only=True)]
    else:
        moments = [datetime.datetime(1899, 12, 30) + datetime.timedelta(seconds=int(v * 86400 + 0.5)) for v in values]
    expected = []
    for moment in moments:
        moment = (moment + datetime.timedelta(microseconds=500000)).replace(microsecond=0)
        midnight = moment.time() == datetime.time(0)
        expected.append(moment.strftime("%Y-%m-%d" if midnight else "%Y-%m-%d %H:%M"))
    sys.stderr.write("\n".join(expected))
    with zipfile.ZipFile(io.BytesIO(out.getvalue())) as source:
        members = {name: source.read(name) for name in source.namelist()}
    if typed == "untyped":
        sheet_part = "xl/worksheets/sheet1.xml"
        members[sheet_part] = members[sheet_part].replace(b' t="n"', b"")
    return zipped(members)


def main():
    command, argument = sys.argv[1], (sys.argv[2] if len(sys.argv) > 2 else "")
    data = {"raw": lambda: raw(argument), "big": big, "openpyxl": with_openpyxl,
            "dates": lambda: dates(argument, sys.argv[3])}[command]()
    sys.stdout.buffer.write(data)


main()
