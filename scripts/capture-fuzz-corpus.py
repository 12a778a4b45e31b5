#!/usr/bin/env python3
"""Rewrites the captured seed files of the fuzz targets from kosmara-sim's real answers.

Starts kosmara-sim on loopback (a free port, --time-scale 0.01 so flights and cooldowns
take moments), registers an agent with the sim's account token and plays one round of
every operation the game client decodes: trading, mining, siphoning, a ship purchase
and a contract. Each answer body goes where its reader's fuzz target finds it:

  src/api/fuzz/decode_corpus/         success answers, one per decoder (first byte picks it)
  src/api/fuzz/refusal_corpus/        refusal bodies (first byte '0' for a 409, else '1')
  src/reset/fuzz/status_corpus/       the status document, also while a reset runs
  src/dispatcher/fuzz/retry_headers_corpus/  the headers of real 429 answers

Only the files this script names "sim-*" are rewritten; hand-written seeds stay.

Usage: scripts/capture-fuzz-corpus.py [path/to/kosmara-sim]   (default build/default/sim/kosmara-sim)
"""

import json
import os
import pathlib
import subprocess
import sys
import time
import urllib.error
import urllib.request

ROOT = pathlib.Path(__file__).resolve().parent.parent
DECODE = ROOT / "src/api/fuzz/decode_corpus"
REFUSAL = ROOT / "src/api/fuzz/refusal_corpus"
STATUS = ROOT / "src/reset/fuzz/status_corpus"
RETRY = ROOT / "src/dispatcher/fuzz/retry_headers_corpus"
ACCOUNT_TOKEN = "sim-account-token"

# The decode target's selector letters, in the order of its decoder table.
DECODERS = {
    "agent": "A", "contracts": "B", "agent-contract": "C", "deliver": "D", "ships": "E",
    "purchase-ship": "F", "ship": "G", "nav": "H", "extraction": "I", "cargo": "J",
    "nav-fuel": "K", "trade": "L", "refuel": "M", "siphon": "N", "survey": "O",
    "register": "P", "waypoints": "Q", "market": "R", "shipyard": "S",
}


class Sim:
    def __init__(self, binary, *args):
        self.proc = subprocess.Popen(
            [binary, "--listen", "127.0.0.1:0", *args],
            stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        prefix = "kosmara-sim listening on "
        if not line.startswith(prefix):
            self.proc.kill()
            sys.exit(f"kosmara-sim did not start: {line!r}")
        self.base = line[len(prefix):]
        if not self.base.startswith("http://127.0.0.1:"):
            self.proc.kill()
            sys.exit(f"refusing a non-loopback address: {self.base}")

    def control(self, name, body):
        """One of the sim's test endpoints, below the API's root."""
        root = self.base[:-len("/v2")]
        req = urllib.request.Request(f"{root}/_sim/{name}", data=json.dumps(body).encode(),
                                     method="POST", headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as resp:
            resp.read()

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)

    def call(self, method, path, token=None, body=None):
        """Returns (status, headers, body text) of one request; any status is an answer."""
        url = self.base + path
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(url, data=data, method=method)
        if data is not None:
            req.add_header("Content-Type", "application/json")
        if token:
            req.add_header("Authorization", "Bearer " + token)
        try:
            with urllib.request.urlopen(req, timeout=10) as resp:
                return resp.status, list(resp.headers.items()), resp.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, list(e.headers.items()), e.read().decode()


def clean(directory):
    directory.mkdir(parents=True, exist_ok=True)
    for f in directory.glob("sim-*"):
        f.unlink()


def write(directory, name, data):
    (directory / name).write_bytes(data.encode() if isinstance(data, str) else data)


class Capture:
    def __init__(self, sim):
        self.sim = sim
        self.token = None
        self.count = {}

    def keep_success(self, kind, answer, want):
        status, _, body = answer
        if status != want:
            raise RuntimeError(f"{kind}: status {status}: {body[:300]}")
        n = self.count.get(kind, 0) + 1
        self.count[kind] = n
        write(DECODE, f"sim-{kind}-{n}.json", DECODERS[kind] + body)
        return json.loads(body)["data"]

    def keep_refusal(self, name, answer):
        status, _, body = answer
        if status < 400:
            raise RuntimeError(f"{name}: expected a refusal, got {status}: {body[:300]}")
        write(REFUSAL, f"sim-{name}.json", ("0" if status == 409 else "1") + body)
        return body

    def get(self, path, **kw):
        return self.sim.call("GET", path, self.token, **kw)

    def post(self, path, body=None):
        return self.sim.call("POST", path, self.token, body=body if body is not None else {})

    # Flies a ship to `to` and leaves it in orbit there.
    def fly(self, ship, to):
        self.post(f"/my/ships/{ship}/orbit")
        answer = self.post(f"/my/ships/{ship}/navigate", {"waypointSymbol": to})
        if answer[0] == 400 and "4204" in answer[2]:
            return
        if answer[0] == 400 and "fuel" in answer[2]:
            self.sim.call("PATCH", f"/my/ships/{ship}/nav", self.token, body={"flightMode": "DRIFT"})
            answer = self.post(f"/my/ships/{ship}/navigate", {"waypointSymbol": to})
        self.keep_success("nav-fuel", answer, 200)
        # Asking again while the ship is on its way: the in-transit refusal.
        self.keep_refusal("navigate-in-transit", self.post(f"/my/ships/{ship}/navigate", {"waypointSymbol": to}))
        for _ in range(600):
            if self.post(f"/my/ships/{ship}/orbit")[0] == 200:
                return
            time.sleep(0.05)
        raise RuntimeError(f"{ship} never reached {to}")

    def wait_cooldown(self, data):
        # Counts of seconds in answers are seconds of the sim's clock: the wall clock.
        time.sleep((data.get("cooldown") or {}).get("remainingSeconds", 0) + 0.1)

    def play(self):
        sim = self.sim
        # The status document.
        status, _, body = sim.call("GET", "")
        write(STATUS, "sim-status.json", body)

        reg = self.keep_success("register", sim.call(
            "POST", "/register", ACCOUNT_TOKEN, body={"faction": "COSMIC", "symbol": "FUZZER"}), 201)
        self.keep_refusal("register-taken", sim.call(
            "POST", "/register", ACCOUNT_TOKEN, body={"faction": "COSMIC", "symbol": "FUZZER"}))
        self.keep_refusal("bad-token", sim.call("GET", "/my/agent", "not-a-token"))
        self.token = reg["token"]
        hq = reg["agent"]["headquarters"]
        system = hq[:hq.rfind("-")]

        self.keep_success("agent", self.get("/my/agent"), 200)
        self.keep_success("contracts", self.get("/my/contracts?limit=5"), 200)
        self.keep_success("ships", self.get("/my/ships?limit=2"), 200)
        ships = [s["symbol"] for s in reg["ships"]]
        self.keep_success("ship", self.get(f"/my/ships/{ships[0]}"), 200)

        waypoints = []
        for page in range(1, 20):
            data = self.keep_success("waypoints", self.get(
                f"/systems/{system}/waypoints?page={page}&limit=20"), 200) if page == 1 else \
                json.loads(self.get(f"/systems/{system}/waypoints?page={page}&limit=20")[2])["data"]
            waypoints += data
            if len(data) < 20:
                break

        def trait(w, t):
            return any(x["symbol"] == t for x in w.get("traits", []))
        home = next(w for w in waypoints if w["symbol"] == hq)
        yard = next(w for w in waypoints if trait(w, "SHIPYARD"))
        giant = next(w for w in waypoints if w["type"] == "GAS_GIANT")
        rock = min((w for w in waypoints if w["type"] in ("ASTEROID", "ENGINEERED_ASTEROID")),
                   key=lambda w: (w["x"] - home["x"]) ** 2 + (w["y"] - home["y"]) ** 2)
        market = next(w for w in waypoints if trait(w, "MARKETPLACE") and w["symbol"] != hq)

        # Trading with the first ship: orbit, flight mode, dock, the refusals of a
        # docked ship and of a flight to where it is, a flight, refuel and trade.
        trader = ships[0]
        self.keep_success("nav", self.post(f"/my/ships/{trader}/dock"), 200)
        self.keep_refusal("navigate-docked", self.post(
            f"/my/ships/{trader}/navigate", {"waypointSymbol": market["symbol"]}))
        self.keep_success("nav", self.post(f"/my/ships/{trader}/orbit"), 200)
        self.keep_refusal("navigate-already-there", self.post(
            f"/my/ships/{trader}/navigate", {"waypointSymbol": hq}))
        self.keep_success("nav-fuel", sim.call(
            "PATCH", f"/my/ships/{trader}/nav", self.token, body={"flightMode": "CRUISE"}), 200)
        self.fly(trader, market["symbol"])
        self.keep_success("nav", self.post(f"/my/ships/{trader}/dock"), 200)
        self.keep_success("refuel", self.post(f"/my/ships/{trader}/refuel"), 200)
        goods = self.keep_success("market", self.get(
            f"/systems/{system}/waypoints/{market['symbol']}/market"), 200).get("tradeGoods") or []
        good = next(g for g in goods if g["type"] in ("EXPORT", "EXCHANGE"))
        units = max(2, min(good["tradeVolume"], 5))
        self.keep_success("trade", self.post(
            f"/my/ships/{trader}/purchase", {"symbol": good["symbol"], "units": units}), 201)
        self.keep_success("trade", self.post(
            f"/my/ships/{trader}/sell", {"symbol": good["symbol"], "units": units - 1}), 201)
        self.keep_success("cargo", self.post(
            f"/my/ships/{trader}/jettison", {"symbol": good["symbol"], "units": 1}), 200)
        self.keep_refusal("sell-nothing", self.post(
            f"/my/ships/{trader}/sell", {"symbol": good["symbol"], "units": 1}))

        # Mining: survey, extract, the cooldown refusal, extract with the survey.
        miner = ships[0] if len(ships) == 1 else f"{reg['agent']['symbol']}-1"
        self.fly(miner, rock["symbol"])
        surveyed = self.keep_success("survey", self.post(f"/my/ships/{miner}/survey"), 201)
        self.wait_cooldown(surveyed)
        mined = self.keep_success("extraction", self.post(f"/my/ships/{miner}/extract"), 201)
        self.keep_refusal("extract-cooldown", self.post(f"/my/ships/{miner}/extract"))
        self.wait_cooldown(mined)
        self.keep_success("extraction", self.post(
            f"/my/ships/{miner}/extract/survey", surveyed["surveys"][0]), 201)

        # A shipyard with a ship present, and a siphon drone bought there.
        probe = ships[1] if len(ships) > 1 else ships[0]
        self.fly(probe, yard["symbol"])
        offers = self.keep_success("shipyard", self.get(
            f"/systems/{system}/waypoints/{yard['symbol']}/shipyard"), 200)
        drone = next(s for s in offers["ships"]
                     if any("SIPHON" in m["symbol"] for m in s.get("mounts", [])))
        bought = self.keep_success("purchase-ship", self.post(
            "/my/ships", {"shipType": drone["type"], "waypointSymbol": yard["symbol"]}), 201)
        siphoner = bought["ship"]["symbol"]
        self.fly(siphoner, giant["symbol"])
        self.keep_success("siphon", self.post(f"/my/ships/{siphoner}/siphon"), 201)
        self.keep_refusal("siphon-cooldown", self.post(f"/my/ships/{siphoner}/siphon"))

        # A procurement contract: accept, buy the goods where they go, deliver, fulfil.
        offer = reg["contract"]
        self.keep_success("agent-contract", self.post(f"/my/contracts/{offer['id']}/accept"), 200)
        want = offer["terms"]["deliver"][0]
        hold = json.loads(self.get(f"/my/ships/{miner}")[2])["data"]["cargo"]["inventory"]
        for item in hold:
            self.post(f"/my/ships/{miner}/jettison", {"symbol": item["symbol"], "units": item["units"]})
        self.fly(miner, want["destinationSymbol"])
        self.post(f"/my/ships/{miner}/dock")
        sold_there = json.loads(self.get(
            f"/systems/{system}/waypoints/{want['destinationSymbol']}/market")[2])["data"]
        volume = next((g["tradeVolume"] for g in sold_there.get("tradeGoods", [])
                       if g["symbol"] == want["tradeSymbol"]), 10)
        left = want["unitsRequired"]
        while left > 0:
            status, _, body = self.post(f"/my/ships/{miner}/purchase",
                                        {"symbol": want["tradeSymbol"], "units": min(left, volume)})
            if status != 201:
                raise RuntimeError(f"buying contract goods: {status}: {body[:300]}")
            left -= volume
        self.keep_refusal("fulfill-early", self.post(f"/my/contracts/{offer['id']}/fulfill"))
        self.keep_success("deliver", self.post(f"/my/contracts/{offer['id']}/deliver", {
            "shipSymbol": miner, "tradeSymbol": want["tradeSymbol"],
            "units": want["unitsRequired"]}), 200)
        self.keep_success("agent-contract", self.post(f"/my/contracts/{offer['id']}/fulfill"), 200)

        # The status document while a reset runs, and with the next reset announced.
        sim.control("next-reset", {"at": "2026-06-01T00:00:00.000Z"})
        write(STATUS, "sim-status-next-reset.json", sim.call("GET", "")[2])
        sim.control("resetting", {"on": True})
        write(STATUS, "sim-status-resetting.json", sim.call("GET", "")[2])


def capture_rate_limit(binary):
    """The headers of real 429 answers, from a sim that allows one call at a time."""
    sim = Sim(binary, "--time-scale", "0.01", "--rate", "1", "--burst", "1")
    try:
        _, _, body = sim.call("POST", "/register", ACCOUNT_TOKEN,
                              body={"faction": "COSMIC", "symbol": "HASTY"})
        token = json.loads(body)["data"]["token"]
        kept = 0
        for _ in range(10):
            status, headers, body = sim.call("GET", "/my/agent", token)
            if status != 429:
                continue
            kept += 1
            lines = "".join(f"{k}: {v}\n" for k, v in headers)
            write(RETRY, f"sim-429-{kept}", lines)
            write(REFUSAL, f"sim-rate-limited-{kept}.json", "1" + body)
            if kept == 2:
                break
        if kept == 0:
            raise RuntimeError("no 429 answer from a sim allowing one call per second")
    finally:
        sim.stop()


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else str(ROOT / "build/default/sim/kosmara-sim")
    if not os.access(binary, os.X_OK):
        sys.exit(f"{binary}: not built (cmake --build --preset default --target kosmara-sim)")
    for d in (DECODE, REFUSAL, STATUS, RETRY):
        clean(d)
    sim = Sim(binary, "--time-scale", "0.01", "--rate", "1000", "--burst", "1000")
    try:
        Capture(sim).play()
    finally:
        sim.stop()
    capture_rate_limit(binary)
    for d in (DECODE, REFUSAL, STATUS, RETRY):
        print(f"{d.relative_to(ROOT)}: {len(list(d.iterdir()))} files")


if __name__ == "__main__":
    main()
