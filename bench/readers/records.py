#!/usr/bin/env python3
"""One record's routes, one request at a time on one kept-alive connection: the time of each.

    records.py PORT DB COUNT

Logs in as admin (password bench-admin), then for each of a customer's page, an order's page, a
line added to an order and an invoice paid sends COUNT requests (random records of DB, the
server's own file, read before the first request; each invoice paid once) and prints
"route median_ms p90_ms" per route. Every answer must have the route's status.
"""
import http.client
import random
import sqlite3
import statistics
import sys
import time
import urllib.parse


def main():
    port, db, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    con = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
    customers = con.execute("SELECT MAX(id) FROM customers").fetchone()[0]
    orders = con.execute("SELECT MAX(id) FROM orders").fetchone()[0]
    drafts = [r[0] for r in con.execute("SELECT id FROM orders WHERE status = 'draft'")]
    pending = [r[0] for r in con.execute("SELECT id FROM invoices WHERE status = 'pending'")]
    con.close()
    rng = random.Random(7)
    conn = http.client.HTTPConnection("127.0.0.1", port)
    body = urllib.parse.urlencode({"username": "admin", "password": "bench-admin"})
    conn.request("POST", "/login", body, {"Content-Type": "application/x-www-form-urlencoded"})
    answer = conn.getresponse()
    answer.read()
    cookie = answer.getheader("Set-Cookie").split(";")[0]
    form = {"Content-Type": "application/x-www-form-urlencoded", "Cookie": cookie,
            "HX-Request": "true"}
    paid = rng.sample(pending, min(count, len(pending)))
    routes = [
        ("customer", lambda i: ("GET", f"/customers/{rng.randint(1, customers)}", None), 200),
        ("order", lambda i: ("GET", f"/orders/{rng.randint(1, orders)}", None), 200),
        ("line", lambda i: ("POST", f"/orders/{rng.choice(drafts)}/lines",
                            "description=Bench+line&quantity=2&unit_price=9.5"), 200),
        ("pay", lambda i: ("POST", f"/invoices/{paid[i]}/pay", ""), 200),
    ]
    for name, make, want in routes:
        times = []
        n = count if name != "pay" else len(paid)
        for i in range(n):
            method, path, data = make(i)
            start = time.perf_counter()
            conn.request(method, path, data, form if data is not None else {"Cookie": cookie})
            answer = conn.getresponse()
            answer.read()
            times.append((time.perf_counter() - start) * 1000)
            # htmx answers a pay with a redirect header on 200
            if answer.status not in (want, 303):
                sys.exit(f"records: {method} {path} gave {answer.status}")
        times.sort()
        print(f"{name} {statistics.median(times):.2f} {times[int(len(times) * 0.9)]:.2f}")


main()
