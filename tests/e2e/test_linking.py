#!/usr/bin/env python3
"""Linking devices through the local API, as the page does it.

A real vumo-relay (with its observation log) and real vumo processes on
loopback, each with a data root of its own, driven only over HTTP with the
token from "ui.json" and watched through /api/state, the data-root files and
the relay's observation log.
"""

import json
import os
import time
import unittest

import test_api as api
import test_startup as base

BOUND = base.BOUND
wait_for = api.wait_for
# A pairing step that gets no answer fails after this long on the device.
PAIR_STEP = 45.0


class LinkingTest(api.ApiCase):
    def observed_relay(self, name="relay"):
        return self.relay(name, observe=True)

    def online_device(self, relay, name, peers=()):
        d = self.device(name.lower(), peers=peers)
        status, value = self.call(d, "POST", "/api/setup", {"server_url": relay.url, "device_name": name})
        self.assertEqual(status, 200, value)
        wait_for(name + " online", lambda: self.state(d)["relay"]["status"] == "online")
        d.name = name
        d.id = self.state(d)["me"]["id"]
        return d

    def book(self, d):
        try:
            with open(os.path.join(d.home, "vumos.json")) as f:
                return {v["card"]["id"]: v for v in json.load(f)}
        except OSError:
            return {}

    def pairing(self, d):
        return self.state(d)["pairing"]

    def show_code(self, d):
        status, value = self.call(d, "POST", "/api/pair/start")
        self.assertEqual(status, 204, value)
        shown = wait_for("a code shown", lambda: (lambda p: p if p["state"] == "showing" else None)(self.pairing(d)))
        self.assertRegex(shown["code"], r"^\d{4}-\d{4}-\d{4}$")
        self.assertGreater(shown["expires_at"], time.time())
        return shown["code"]

    def test_code_pairing_links_both_books_and_keeps_the_secret_from_the_relay(self):
        relay = self.observed_relay()
        a = self.online_device(relay, "Alpha")
        b = self.online_device(relay, "Beta")

        code = self.show_code(a)
        code_id, secret = code[:4], code[5:9] + code[10:]
        typed = "%s %s %s" % (code[:4], code[5:9], code[10:])
        status, value = self.call(b, "POST", "/api/pair/join", {"code": typed})
        self.assertEqual(status, 204, value)

        for me, other in ((a, b), (b, a)):
            done = wait_for(me.name + " paired", lambda: (lambda p: p if p["state"] in ("succeeded", "failed") else None)(
                self.pairing(me)))
            self.assertEqual(done, {"state": "succeeded", "vumo_name": other.name})
            self.assertIn(other.id, self.book(me))
            self.assertEqual(self.book(me)[other.id]["card"]["name"], other.name)
            s = self.state(me)
            self.assertEqual([v["id"] for v in s["vumos"]], [other.id])
            self.assertIn({"kind": "paired", "text": other.name, "ref": other.id},
                          [{k: n[k] for k in ("kind", "text", "ref")} for n in s["notices"]])

        records, text = relay.observed()
        joins = [r for r in records if r.get("ev") == "envelope" and r.get("type") == "pair_join"]
        self.assertEqual(len(joins), 1)
        self.assertEqual(joins[0]["from"], b.id)
        self.assertEqual(joins[0]["body"]["code_id"], code_id)
        self.assertNotIn(secret, text, "the relay saw the secret digits")
        self.assertNotIn(code.replace("-", ""), text)

    def test_one_wrong_digit_fails_the_joiner_and_times_the_shower_out(self):
        relay = self.observed_relay()
        a = self.online_device(relay, "Alpha")
        b = self.online_device(relay, "Beta")
        code = self.show_code(a)
        wrong = code[:-1] + str((int(code[-1]) + 1) % 10)
        status, value = self.call(b, "POST", "/api/pair/join", {"code": wrong})
        self.assertEqual(status, 204, value)
        self.assertEqual(wait_for("Beta refused", lambda: (lambda p: p if p["state"] == "failed" else None)(
            self.pairing(b))), {"state": "failed", "error": "pair_code_wrong"})
        # The shower heard the join but never a good answer.
        self.assertEqual(self.pairing(a)["state"], "confirming")
        self.assertEqual(wait_for("Alpha timed out", lambda: (lambda p: p if p["state"] == "failed" else None)(
            self.pairing(a)), bound=PAIR_STEP + BOUND), {"state": "failed", "error": "pair_timeout"})
        self.assertEqual(self.state(a)["vumos"], [])
        self.assertEqual(self.state(b)["vumos"], [])

    def test_bad_join_codes_are_refused_before_anything_is_sent(self):
        relay = self.observed_relay()
        b = self.online_device(relay, "Beta")
        for code in ["12345678901", "1234567890123", "1234-5678-901x", "douze chiffres", ""]:
            status, value = self.call(b, "POST", "/api/pair/join", {"code": code})
            self.assertEqual((status, value), (400, {"error": "pair_code_invalid"}), code)
            self.assertEqual(self.pairing(b), {"state": "idle"})
        status, value = self.call(b, "POST", "/api/pair/join", {"code": 123456789012})
        self.assertEqual((status, value), (400, {"error": "invalid_request"}))
        records, _ = relay.observed()
        self.assertEqual([r for r in records if r.get("type") == "pair_join"], [])

    def test_device_actions_and_relay_routes(self):
        relay = self.observed_relay()
        waiting = api.fake_card("Waiting")
        a = self.online_device(relay, "Alpha")
        b = self.online_device(relay, "Beta")
        code = self.show_code(a)
        self.assertEqual(self.call(b, "POST", "/api/pair/join", {"code": code})[0], 204)
        wait_for("linked", lambda: self.pairing(a)["state"] == "succeeded" and self.pairing(b)["state"] == "succeeded")

        def vumo(d, ident):
            return next((v for v in self.state(d)["vumos"] if v["id"] == ident), None)

        path = "/api/vumos/%s/" % b.id
        steps = [
            ("rename", {"name": "  Beta's desk "}, 204, None, lambda v: v["name"] == "Beta's desk"),
            ("rename", {"name": ""}, 400, "device_name_invalid", lambda v: v["name"] == "Beta's desk"),
            ("receive", {}, 400, "invalid_request", lambda v: v["receive"]),
            ("receive", {"allow": None}, 400, "invalid_request", lambda v: v["receive"]),
            ("receive", {"allow": False}, 204, None, lambda v: not v["receive"]),
            ("clipboard", {"enabled": True}, 204, None, lambda v: v["clipboard"]),
            ("ack", None, 204, None, lambda v: "invited" not in v),
            ("approve", None, 204, None, lambda v: "pending" not in v),
            ("report", {"reason": "spam"}, 400, "report_reason_invalid", lambda v: v is not None),
            ("report", {"reason": "other", "text": "x" * 1001}, 400, "report_text_too_long",
             lambda v: v is not None),
            ("report", {"reason": "unsolicited", "text": "  test  "}, 204, None, lambda v: v is not None),
        ]
        for action, body, status, code, holds in steps:
            got, value = self.call(a, "POST", path + action, body)
            self.assertEqual(got, status, (action, body, value))
            if code:
                self.assertEqual(value, {"error": code}, action)
            self.assertTrue(holds(vumo(a, b.id)), (action, vumo(a, b.id)))
        self.assertTrue(self.book(a)[b.id]["refuse_files"])
        self.assertEqual(self.book(a)[b.id]["name"], "Beta's desk")
        self.assertIn("device reported", relay.log())

        unknown = "/api/vumos/aaaaaaaaaaaaaaaa/"

        def book_without_learned(d):
            # Whether a device seals its control messages is learned from its hello, which may
            # arrive at any moment; the actions on an unknown id must leave the rest untouched.
            entries = self.book(d)
            for entry in entries.values():
                entry.pop("sealed_ctrl", None)
            return entries

        before = book_without_learned(a)
        for action, body, status, code in [("rename", {"name": "X"}, 400, "vumo_unknown"),
                                           ("receive", {"allow": True}, 400, "vumo_unknown"),
                                           ("forget", None, 400, "vumo_unknown"),
                                           ("approve", None, 400, "vumo_unknown"),
                                           ("ack", None, 400, "vumo_unknown"),
                                           ("report", {"reason": "other"}, 404, "vumo_unknown")]:
            self.assertEqual(self.call(a, "POST", unknown + action, body), (status, {"error": code}), action)
        self.assertEqual(book_without_learned(a), before)

        # A device waiting for approval, then approved.
        self.stop_device(b)
        with open(os.path.join(b.home, "vumos.json")) as f:
            entries = json.load(f)
        entries.append({"card": waiting, "name": "Waiting", "paired_at": 1, "pending": True})
        with open(os.path.join(b.home, "vumos.json"), "w") as f:
            json.dump(entries, f)
        b = self.restart(b)
        self.assertEqual(vumo(b, waiting["id"])["pending"], True)
        self.assertEqual(self.call(b, "POST", "/api/vumos/%s/clipboard" % waiting["id"], {"enabled": True}),
                         (400, {"error": "clipboard_vumo_not_allowed"}))
        self.assertEqual(self.call(b, "POST", "/api/vumos/%s/approve" % waiting["id"])[0], 204)
        self.assertNotIn("pending", vumo(b, waiting["id"]))
        self.assertNotIn("pending", self.book(b)[waiting["id"]])

        # Reported again and forgotten at once.
        got, value = self.call(a, "POST", path + "report", {"reason": "harassment", "forget": True})
        self.assertEqual(got, 204, value)
        self.assertIsNone(vumo(a, b.id))
        self.assertNotIn(b.id, self.book(a))
        self.assertEqual(self.call(a, "POST", path + "forget"), (400, {"error": "vumo_unknown"}))

        # The relay routes.
        status, info = self.call(a, "GET", "/api/relay/info")
        self.assertEqual(status, 200, info)
        self.assertEqual((info["registration"], info["invites"]), ("open", True))
        status, limits = self.call(a, "GET", "/api/relay/limits")
        self.assertEqual(status, 200, limits)
        self.assertIn("used_bytes", limits)
        self.assertGreater(limits["resets_at"], 0)

        online_before = len([r for r in relay.observed()[0] if r.get("ev") == "online" and r.get("device") == a.id])
        self.assertEqual(self.call(a, "POST", "/api/relay/reconnect"), (204, None))
        wait_for("a new relay session", lambda: len(
            [r for r in relay.observed()[0] if r.get("ev") == "online" and r.get("device") == a.id]) > online_before)
        wait_for("online again", lambda: self.state(a)["relay"]["status"] == "online")

        status, s = self.call(a, "POST", "/api/relay/unregister")
        self.assertEqual(status, 200, s)
        self.assertFalse(s["settings"]["registered"])
        wait_for("asked to set up", lambda: self.state(a)["relay"]["status"] == "setup")
        self.assertIn("device unregistered from relay", a.log())
        # Limits are asked for only while online.
        self.assertEqual(self.call(a, "GET", "/api/relay/limits"), (204, None))
        # Not registered any more: nothing to remove.
        self.assertEqual(self.call(a, "POST", "/api/relay/unregister")[0], 200)

        # Once the relay is gone, information is a relay failure, with why.
        relay.stop()
        self.assertEqual(self.call(a, "GET", "/api/relay/info"), (502, {"error": "relay_unreachable", "reason": "refused"}))

    def test_invitation_accepted_by_an_unregistered_device_registers_it_once(self):
        relay = self.observed_relay_with_key("locked", "door key")
        a = self.device("alpha")
        status, value = self.call(a, "POST", "/api/setup",
                                  {"server_url": relay.url, "device_name": "Alpha", "join_key": "door key"})
        self.assertEqual(status, 200, value)
        wait_for("Alpha online", lambda: self.state(a)["relay"]["status"] == "online")
        a_id = self.state(a)["me"]["id"]

        for ttl, code in [(721, "invite_ttl_invalid"), (-1, "invite_ttl_invalid"), (1.5, "invalid_request")]:
            self.assertEqual(self.call(a, "POST", "/api/invites", {"ttl_hours": ttl}), (400, {"error": code}))
        status, invite = self.call(a, "POST", "/api/invites", {"ttl_hours": 720})
        self.assertEqual(status, 200, invite)
        self.assertEqual(invite["expires_at"] - invite["created_at"], 720 * 3600)
        self.assertEqual(invite["link"], relay.url + "/i#" + invite["code"])
        self.assertEqual([i["id"] for i in self.state(a)["invites"]], [invite["id"]])
        self.assertNotIn(invite["code"], a.log(), "the secret reached the log")

        def at_relay(d):
            status, value = self.call(d, "POST", "/api/settings", {"server_url": relay.url, "device_name": "Beta"})
            self.assertEqual(status, 200, value)
            self.assertFalse(value["settings"]["registered"])

        b = self.device("beta")
        at_relay(b)
        for bad in ["vumo-invite-", "vumo-invite-%%%", "nothing at all", ""]:
            self.assertEqual(self.call(b, "POST", "/api/invites/accept", {"code": bad}),
                             (400, {"error": "invite_code_invalid"}), bad)
        status, s = self.call(b, "POST", "/api/invites/accept", {"code": "  " + invite["link"] + " "})
        self.assertEqual(status, 200, s)
        self.assertIn(s["relay"]["status"], ("connecting", "offline", "online"))
        wait_for("Beta registered by the invitation", lambda: self.state(b)["relay"]["status"] == "online")
        s = self.state(b)
        self.assertTrue(s["settings"]["registered"])
        # The join is pending until Alpha confirms it (which may already have happened).
        self.assertIn([j["inviter_id"] for j in s["joining"]], ([a_id], []))

        b_id = s["me"]["id"]

        # The join reaches Alpha, online: Beta is in its book as invited,
        # and Beta holds Alpha's card; the join is then no longer pending.
        def invited():
            v = next((v for v in self.state(a)["vumos"] if v["id"] == b_id), None)
            return v if v and v.get("invited") else None

        wait_for("Alpha sees Beta invited", invited)
        wait_for("Beta linked with Alpha", lambda: a_id in self.book(b) and self.state(b)["joining"] == [])
        self.assertEqual(self.call(a, "POST", "/api/vumos/%s/ack" % b_id), (204, None))
        self.assertNotIn("invited", next(v for v in self.state(a)["vumos"] if v["id"] == b_id))

        # The code was for one device: a second one gets nothing.
        c = self.device("gamma")
        at_relay(c)
        status, _ = self.call(c, "POST", "/api/invites/accept", {"code": invite["code"]})
        self.assertEqual(status, 200)

        def settled():
            try:
                with open(os.path.join(c.home, "invites.json")) as f:
                    return "pending" not in json.load(f)
            except (OSError, ValueError):
                return False

        wait_for("the second device's attempt settled", settled)
        s = self.state(c)
        self.assertFalse(s["settings"]["registered"])
        self.assertEqual(s["joining"], [])
        self.assertNotEqual(s["relay"]["status"], "online")
        c_id = s["me"]["id"]
        self.assertEqual([r for r in relay.observed()[0] if r.get("ev") == "online" and r.get("device") == c_id], [])

    def test_family_invitation_makes_a_member_with_its_folders_and_grants(self):
        relay = self.observed_relay_with_key("locked", "door key")
        a = self.device("alpha")
        status, value = self.call(a, "POST", "/api/setup",
                                  {"server_url": relay.url, "device_name": "Alpha", "join_key": "door key"})
        self.assertEqual(status, 200, value)
        wait_for("Alpha online", lambda: self.state(a)["relay"]["status"] == "online")
        self.assertEqual(self.call(a, "POST", "/api/family/invites", {"ttl_hours": 24}),
                         (404, {"error": "family_none"}))
        status, family = self.call(a, "POST", "/api/family")
        self.assertEqual(status, 200, family)
        self.assertEqual(family["folder"], os.path.join(a.downloads, "Famille"))
        self.assertEqual(self.call(a, "POST", "/api/family"), (409, {"error": "family_exists"}))
        status, family = self.call(a, "POST", "/api/family/invites", {"ttl_hours": 24})
        self.assertEqual(status, 200, family)
        link = family["invites"][0]["link"]

        b = self.device("beta")
        status, value = self.call(b, "POST", "/api/settings", {"server_url": relay.url, "device_name": "Beta"})
        self.assertEqual(status, 200, value)
        self.assertEqual(self.call(b, "POST", "/api/invites/accept", {"code": link})[0], 200)
        wait_for("Beta registered", lambda: self.state(b)["relay"]["status"] == "online")
        b_id = self.state(b)["me"]["id"]
        members = wait_for("Beta a member", lambda: self.state(a)["family"]["members"])
        self.assertEqual([m["vumo_id"] for m in members], [b_id])
        photos = members[0]["photos_share"]
        shares = {sh["id"]: sh for sh in self.state(a)["shares"]}
        self.assertIn(photos, shares)
        self.assertIn(b_id, shares[photos]["writers"])
        common = [sh for sh in shares.values() if sh["path"] == family["folder"]]
        self.assertEqual(len(common), 1)
        self.assertIn(b_id, common[0]["vumos"])
        self.assertEqual(self.state(a)["family"]["invites"], [])

        status, family = self.call(a, "POST", "/api/family/members/%s/remove" % b_id)
        self.assertEqual(status, 200, family)
        self.assertEqual(family["members"], [])
        self.assertNotIn(b_id, [v["id"] for v in self.state(a)["vumos"]])
        status, family = self.call(a, "DELETE", "/api/family")
        self.assertEqual(status, 200, family)
        self.assertFalse(family["exists"])

    def observed_relay_with_key(self, name, key):
        return self.relay(name, join_key=key, observe=True)

    def stop_device(self, d):
        for p in d.procs:
            if p.poll() is None:
                p.terminate()
                p.wait(timeout=BOUND)

    def restart(self, d):
        p = d.start("--background")
        wait_for("the instance to answer again", lambda: p.poll() is not None or d.answers())
        self.assertIsNone(p.poll(), "vumo ended early")
        wait_for(d.name + " online again", lambda: self.state(d)["relay"]["status"] == "online")
        return d


if __name__ == "__main__":
    unittest.main()
