-- Statements of the kind Xelbridge logs, one per line, for the printer's round trip.
SELECT * FROM t
SELECT a.b, COUNT(*) AS n FROM db.c x INNER JOIN d ON x.k = d.k WHERE a IN (1, 2) AND b LIKE 'x%' ESCAPE '!' GROUP BY a.b AGGREGATE COUNT(*) AS n HAVING n > 1 ORDER BY 1 DESC LIMIT 10, 5;
SELECT /* c */ "q""x", `b``c` , {ts '2024-01-01'}, POSITION(a IN b), SUBSTRING(s FROM 1 FOR 2), TRIM(LEADING 'x' FROM y), EXTRACT(SQL_TSI_YEAR FROM d)
SELECT a NOT IN (SELECT b FROM c) OR a = ANY (SELECT 1) AND a IS NOT MISSING AND a NOT BETWEEN 1 AND 2
SELECT * FROM UNWIND(FLATTEN(c WITH DEPTH => 2, SEPARATOR => '_') WITH PATHS => (a.b[INDEX => i, OUTER => true], c), OUTER => false)
SELECT VALUE {'a': [1, 2.5e3, -x::!INT], 'b': EXISTS (SELECT 1)} FROM [1, 2] AS arr
WITH q AS (SELECT 1 UNION ALL SELECT 2) (SELECT CASE WHEN x THEN CAST(y AS DECIMAL(10, 2), 0 ON ERROR) ELSE {fn now()} END FROM q)
select `customers`.`name`, `orders`.`total` from `shop`.`customers` inner join `shop`.`orders` on `customers`.`_id` = `orders`.`customer_id` where `orders`.`total` > 100.5 order by `orders`.`total` desc limit 50
SELECT COUNT(DISTINCT `user`.`email`) AS `count` FROM `prod`.`users` AS `user` WHERE `user`.`created` >= CAST('2023-01-01' AS TIMESTAMP)
SELECT `address`.`city`, SUM(`amount`) AS `sum` FROM `sales` GROUP BY `address`.`city` AGGREGATE SUM(`amount`) AS `sum` HAVING `sum` > 0
SELECT * FROM `db`.`orders_items` AS `items` WHERE `items`.`sku` LIKE 'AB-%' AND `items`.`qty` BETWEEN 1 AND 10
SELECT `a`, `b` FROM `t` WHERE NOT (`a` = 1 OR `b` = 2) AND `c` <> 'x' OR `d` IS NULL
SELECT DATEADD(DAY, 1, `ts`), DATEDIFF(HOUR, `a`, `b`), CURRENT_TIMESTAMP, LCASE(`name`) || '-' || UCASE(`name`) FROM `events`
SELECT `t`.* FROM `t` WHERE `t`.`x` = (SELECT MAX(`y`) FROM `u` WHERE `u`.`k` = `t`.`k`)
SELECT 1 - (2 - 3), (1 + 2) * 3, - (a + b), a / b / c, a || (b || c) FROM t FETCH FIRST 3 ROWS ONLY
SELECT * FROM (SELECT a FROM t UNION SELECT b FROM u) AS d LEFT OUTER JOIN v ON d.a = v.a RIGHT JOIN w ON TRUE
SELECT {'it''s': 'o''k', '': NULL}, ['a', 'b'][0], a[1][2].c, (a).b FROM t OFFSET 4 LIMIT 2
SELECT `order`.`from` FROM `order` WHERE `where` = 1e999
SELECT `inserted` IS NOT NULL, NOT `likes`, x IS NOT INTEGER FROM t WHERE NOT inactive
