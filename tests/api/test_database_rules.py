"""What the schema and the statements must keep so that the database can grow
past one machine: read replicas, or a Galera cluster (every table InnoDB with
a primary key; no table locks, no named locks, no explicit row locks, which a
cluster certifies optimistically)."""
import pathlib
import re

from conftest import DB_NAME, ROOT, query


def test_every_table_is_innodb_with_a_primary_key(db):
    tables = query(db, """
        SELECT t.table_name AS name, t.engine AS engine,
               SUM(c.constraint_type = 'PRIMARY KEY') AS pks
        FROM information_schema.tables t
        LEFT JOIN information_schema.table_constraints c
          ON c.table_schema = t.table_schema AND c.table_name = t.table_name
        WHERE t.table_schema = %s AND t.table_type = 'BASE TABLE'
        GROUP BY t.table_name, t.engine""", (DB_NAME,))
    assert len(tables) >= 20
    assert [t["name"] for t in tables if t["engine"] != "InnoDB" or not t["pks"]] == []


FORBIDDEN = re.compile(r"LOCK\s+TABLES|GET_LOCK|RELEASE_LOCK|FOR\s+UPDATE|LOCK\s+IN\s+SHARE\s+MODE"
                       r"|CREATE\s+TEMPORARY", re.I)
# A table's engine as SQL names it (the code's own "engine" variables are not SQL).
OTHER_ENGINE = re.compile(r"\bENGINE\s*=\s*(?!InnoDB\b)\w")


def test_no_statement_needs_what_a_cluster_lacks():
    found = []
    for path in sorted((ROOT / "src").rglob("*.[ch]*")):
        for n, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            if FORBIDDEN.search(line) or OTHER_ENGINE.search(line):
                found.append(f"{path.relative_to(ROOT)}:{n}: {line.strip()}")
    assert found == []
