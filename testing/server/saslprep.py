"""SASLprep (the stringprep profile for user names and passwords), for stored strings."""

import stringprep
import unicodedata


class SASLprepError(ValueError):
    pass


_PROHIBITED = (
    stringprep.in_table_c12,  # non-ASCII space
    stringprep.in_table_c21_c22,  # control characters
    stringprep.in_table_c3,
    stringprep.in_table_c4,
    stringprep.in_table_c5,
    stringprep.in_table_c6,
    stringprep.in_table_c7,
    stringprep.in_table_c8,
    stringprep.in_table_c9,
)


def saslprep(text):
    # Mapping: non-ASCII spaces to a space, "commonly mapped to nothing" removed.
    mapped = "".join(" " if stringprep.in_table_c12(c) else c for c in text if not stringprep.in_table_b1(c))
    prepared = unicodedata.ucd_3_2_0.normalize("NFKC", mapped)
    if not prepared:
        return prepared
    for c in prepared:
        if stringprep.in_table_a1(c):
            raise SASLprepError("unassigned code point")
        if any(table(c) for table in _PROHIBITED):
            raise SASLprepError("prohibited character")
    right_to_left = [stringprep.in_table_d1(c) for c in prepared]
    if any(right_to_left):
        if any(stringprep.in_table_d2(c) for c in prepared):
            raise SASLprepError("mixed bidirectional text")
        if not (right_to_left[0] and right_to_left[-1]):
            raise SASLprepError("bidirectional text must start and end with a right-to-left character")
    return prepared
