"""Fixture files: users, databases, collections, views and time-series collections."""

import hashlib
import os

import vbson
from vbson import Binary, Int64

COLLECTION_KEYS = {"type", "documents", "options", "viewOn", "pipeline", "timeseries", "stats", "info", "uuid", "indexes"}

FIXTURE_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures")


class FixtureError(Exception):
    pass


class Collection:
    def __init__(self, db, name, description):
        self.db, self.name = db, name
        unknown = set(description) - COLLECTION_KEYS
        if unknown:
            raise FixtureError(f"{db}.{name}: unknown keys {sorted(unknown)}")
        self.kind = description.get("type", "collection")
        if self.kind not in ("collection", "view", "timeseries"):
            raise FixtureError(f"{db}.{name}: unknown type {self.kind!r}")
        self.docs = description.get("documents", [])
        if not isinstance(self.docs, list) or not all(isinstance(d, dict) for d in self.docs):
            raise FixtureError(f"{db}.{name}: documents must be a list of documents")
        self.options = dict(description.get("options", {}))
        if self.kind == "view":
            if not isinstance(description.get("viewOn"), str) or not isinstance(description.get("pipeline", []), list):
                raise FixtureError(f"{db}.{name}: a view needs viewOn and pipeline")
            self.options = {"viewOn": description["viewOn"], "pipeline": description.get("pipeline", []), **self.options}
        if self.kind == "timeseries":
            ts = description.get("timeseries")
            if not isinstance(ts, dict) or "timeField" not in ts:
                raise FixtureError(f"{db}.{name}: a time-series collection needs timeseries.timeField")
            self.options = {"timeseries": ts, **self.options}
        self.stats = description.get("stats")
        self.info = description.get("info")
        # A stable UUID per namespace, as a real server lists for every collection (views have none).
        self.uuid = description.get("uuid") or (None if self.kind == "view" else Binary(
            hashlib.md5(f"{db}.{name}".encode()).digest(), 4))
        indexes = description.get("indexes")
        if indexes is None:
            indexes = []
            if self.kind == "collection":
                indexes.append({"key": {"_id": 1}, "name": "_id_"})
            elif self.kind == "timeseries" and "metaField" in self.options["timeseries"]:
                ts = self.options["timeseries"]
                indexes.append({"key": {ts["metaField"]: 1, ts["timeField"]: 1},
                                "name": f"{ts['metaField']}_1_{ts['timeField']}_1"})
        self.indexes = indexes

    def has_index(self, hint):
        for index in self.indexes:
            if isinstance(hint, str) and index["name"] == hint:
                return True
            if isinstance(hint, dict) and list(index["key"].items()) == list(hint.items()) and all(
                    vbson.equal(index["key"][k], hint[k]) for k in hint):
                return True
        return False

    def listing(self):
        entry = {"name": self.name, "type": self.kind, "options": self.options}
        info = {"readOnly": self.kind == "view"}
        if self.uuid is not None:
            info["uuid"] = self.uuid
        if self.info is not None:
            info = self.info
        entry["info"] = info
        if self.kind == "collection":
            entry["idIndex"] = {"v": 2, "key": {"_id": 1}, "name": "_id_"}
        return entry


class Database:
    def __init__(self, name, description):
        self.name = name
        self.collections = {}
        for cname, cdescription in description.get("collections", {}).items():
            self.collections[cname] = Collection(name, cname, cdescription)
        self.size_on_disk = description.get("sizeOnDisk")
        # The catalogue entries the server keeps beside views and time-series collections.
        if any(c.kind == "view" for c in self.collections.values()) and "system.views" not in self.collections:
            views = [{"_id": f"{name}.{c.name}", "viewOn": c.options["viewOn"], "pipeline": c.options["pipeline"]}
                     for c in self.collections.values() if c.kind == "view"]
            self.collections["system.views"] = Collection(name, "system.views", {"documents": views})
        for c in list(self.collections.values()):
            if c.kind == "timeseries":
                buckets = f"system.buckets.{c.name}"
                if buckets not in self.collections:
                    self.collections[buckets] = Collection(name, buckets, {"options": {
                        "validator": {}, "clusteredIndex": True, "timeseries": c.options["timeseries"]}})


class User:
    def __init__(self, description):
        try:
            self.name, self.db = description["user"], description.get("db", "admin")
        except KeyError:
            raise FixtureError("a user needs a name") from None
        self.password = description.get("password")
        self.mechanisms = description.get("mechanisms", ["SCRAM-SHA-1", "SCRAM-SHA-256"])
        self.roles = description.get("roles", [])
        self.iterations = description.get("iterations", {})
        self.token = description.get("token")  # OIDC: the access token this user logs in with
        self.session_token = description.get("sessionToken")  # AWS: the session token of temporary keys


ANY_DATABASE_ROLES = {"root", "readAnyDatabase", "readWriteAnyDatabase", "dbAdminAnyDatabase", "__system"}
READ_ROLES = {"read", "readWrite", "dbOwner"}


class Fixture:
    def __init__(self, description):
        if not isinstance(description, dict):
            raise FixtureError("a fixture is a document")
        unknown = set(description) - {"users", "databases", "requireAuth", "comment"}
        for name, database in description.get("databases", {}).items():
            if set(database) - {"collections", "sizeOnDisk"}:
                raise FixtureError(f"{name}: unknown keys {sorted(set(database) - {'collections', 'sizeOnDisk'})}")
        if unknown:
            raise FixtureError(f"unknown fixture keys: {sorted(unknown)}")
        self.users = [User(u) for u in description.get("users", [])]
        self.databases = {name: Database(name, d) for name, d in description.get("databases", {}).items()}
        self.require_auth = description.get("requireAuth", bool(self.users))

    def user(self, db, name):
        for u in self.users:
            if u.db == db and u.name == name:
                return u
        return None

    def collection(self, db, name):
        database = self.databases.get(db)
        return database.collections.get(name) if database else None


def load(name_or_path):
    path = name_or_path
    if not os.path.sep in path and not path.endswith(".json"):
        path = os.path.join(FIXTURE_DIR, path + ".json")
    with open(path, encoding="utf-8") as f:
        return Fixture(vbson.from_ejson(f.read()))


def has_any_database_role(user):
    return any(r.get("role") in ANY_DATABASE_ROLES for r in user.roles)


def can_read(user, db):
    return has_any_database_role(user) and any(r.get("role") != "dbAdminAnyDatabase" for r in user.roles
                                               if r.get("role") in ANY_DATABASE_ROLES) or any(
        r.get("db") == db and r.get("role") in READ_ROLES for r in user.roles)


def has_role_on(user, db):
    return has_any_database_role(user) or any(r.get("db") == db for r in user.roles)


def default_stats(collection):
    size = sum(len(vbson.encode(d)) for d in collection.docs)
    count = len(collection.docs)
    stats = {"size": size if size < 2**31 else Int64(size)}
    if collection.kind != "timeseries":
        stats["count"] = count
        stats["avgObjSize"] = size // count if count else 0
    stats["storageSize"] = size
    stats["nindexes"] = len(collection.indexes)
    return stats
