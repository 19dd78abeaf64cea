"""Judges numbers with python-stdnum: one "family number" line in, one verdict line out.

A verdict is "1" for valid, or "0 <exception class> <message>"; IBAN verdicts end in " mod97=0|1",
the bare ISO 7064 MOD 97-10 check with the first four characters moved to the end.
"""
import sys

from stdnum import iban, luhn
from stdnum.exceptions import ValidationError
from stdnum.iso7064 import mod_97_10
from stdnum.no import fodselsnummer, kontonr, orgnr

FAMILIES = {'fnr': fodselsnummer, 'org': orgnr, 'konto': kontonr, 'iban': iban, 'luhn': luhn}

out = []
for line in sys.stdin:
    family, number = line.split()
    try:
        FAMILIES[family].validate(number)
        verdict = '1'
    except ValidationError as error:
        verdict = '0 %s %s' % (type(error).__name__, str(error).replace('\n', ' '))
    if family == 'iban':
        verdict += ' mod97=%d' % mod_97_10.is_valid(number[4:] + number[:4])
    out.append(verdict)
sys.stdout.write('\n'.join(out) + '\n')
