SELECT /* c */ "q""x", `b``c` -- note
, {ts '2024-01-01'}, POSITION(a IN b), SUBSTRING(s FROM 1 FOR 2), TRIM(LEADING 'x' FROM y), EXTRACT(SQL_TSI_YEAR FROM d)