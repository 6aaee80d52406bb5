"""The owner's accounts page: agents (with the code mailed to the new agent),
robots, skill groups and the log-in allow-list, done through the page and read
back from the database; a plain agent is not offered the page."""
import re

from browser import _browser_pool, browsers  # noqa: F401  (fixtures)
from conftest import add_agent, log_in, query, sign_up, unique_email
from test_office import delete_row, fill, open_section, row_with, save, shots
from test_pages import HOSTILE, log_in_workbench, no_script_ran

AGENTS, ROBOTS, GROUPS = "[data-resource='agents']", "[data-resource='robots']", "[data-resource='techniques']"


def test_owner_manages_agents_robots_groups_and_settings(server, db, smtp, browsers):
    owner = sign_up(server)
    b = log_in_workbench(browsers, server, owner)
    open_section(b, "accounts")
    # The owner's own row cannot be deleted or disabled from here.
    mine = row_with(b, owner["username"], AGENTS)
    assert not b.all(f"{AGENTS} tr[data-id='{mine}'] .of-del") and not b.all(f"{AGENTS} tr[data-id='{mine}'] .of-toggle")

    # A new agent: the code goes to its address; a wrong one is refused and the form keeps what was typed.
    address = unique_email("desk")
    form = f"{AGENTS} .of-form"
    b.click(f"{AGENTS} .of-add")
    fill(b, "username", address, scope=form)
    fill(b, "nickname", "小王" + HOSTILE[1], scope=form)
    fill(b, "password", "agent-pw-1", scope=form)
    fill(b, "repassword", "agent-pw-1", scope=form)
    b.click(f"{form} .of-code-send")
    b.until(f"{form} .of-code-note", what="the code sent")
    code = re.search(r"您的验证码为：(\d+) ", smtp.wait_for(address)[0]["body"]).group(1)
    fill(b, "code", "1" if code != "1" else "2", scope=form)
    save(b, form)
    b.until(f"{form} .of-form-error", text="验证码不正确")
    assert b.js("return document.querySelector(arguments[0]).value", f"{form} [name='nickname']") == "小王" + HOSTILE[1]
    fill(b, "code", code, scope=form)
    shots(b, "accounts-agent")
    save(b, form)
    b.until(f"{AGENTS} .of-notice", text="已保存")
    agent = query(db, "SELECT id, nickname, user_type, status, email FROM business_user WHERE username=%s", (address,))
    assert len(agent) == 1 and (agent[0]["nickname"], agent[0]["user_type"], agent[0]["status"], agent[0]["email"]) == (
        "小王" + HOSTILE[1], 1, 1, address)
    aid = str(agent[0]["id"])
    log_in(server, address, "agent-pw-1")

    # Disable from the row, then rename and enable through the form.
    b.click(f"{AGENTS} tr[data-id='{aid}'] .of-toggle")
    b.wait(lambda: query(db, "SELECT status FROM business_user WHERE id=%s", (aid,))[0]["status"] == 0, what="disabled")
    assert server.api("/business/user/login", dict(username=address, password="agent-pw-1"))["msg"] == "用户已被禁用"
    b.click(f"{AGENTS} tr[data-id='{aid}'] .of-edit")
    fill(b, "nickname", "王师傅", scope=form)
    b.click(f"{form} [name='status']")
    save(b, form)
    b.until(f"{AGENTS} .of-notice", text="已保存")
    assert query(db, "SELECT nickname, status FROM business_user WHERE id=%s", (aid,)) == [{"nickname": "王师傅", "status": 1}]

    # A robot entry, with a short name the agents could not have.
    b.click(f"{ROBOTS} .of-add")
    fill(b, "username", "小蜜" + HOSTILE[0], scope=f"{ROBOTS} .of-form")
    save(b, f"{ROBOTS} .of-form")
    b.until(f"{ROBOTS} .of-notice", text="已保存")
    assert query(db, "SELECT user_type FROM business_user WHERE business_id=%s AND username=%s",
                 (owner["business_id"], "小蜜" + HOSTILE[0])) == [{"user_type": 3}]

    # A skill group of the new agent; without members the server says no.
    b.click(f"{GROUPS} .of-add")
    fill(b, "title", "售后组", scope=f"{GROUPS} .of-form")
    save(b, f"{GROUPS} .of-form")
    b.until(f"{GROUPS} .of-form-error", text="请分配技能组客服")
    b.click(f"{GROUPS} .of-form input[name='business_user_ids'][value='{aid}']")
    save(b, f"{GROUPS} .of-form")
    b.until(f"{GROUPS} .of-notice", text="已保存")
    assert query(db, "SELECT business_user_ids FROM business_technique WHERE business_id=%s",
                 (owner["business_id"],)) == [{"business_user_ids": aid}]
    b.wait(lambda: b.texts(f"{GROUPS} td[data-col='business_user_ids_text']"), equals=["王师傅"], what="members by name")

    # The allow-list: one address a line on the page, comma-joined as the server keeps it.
    b.click(".of-settings-form [name='ips_start']")
    fill(b, "ips", "127.0.0.1\n10.0.0.2 ", scope=".of-settings-form")
    save(b, ".of-settings-form")
    b.until(".of-settings .of-notice", text="已保存")
    assert query(db, "SELECT ips_start, ips FROM business_set WHERE business_id=%s", (owner["business_id"],)) == [
        {"ips_start": 1, "ips": "127.0.0.1,10.0.0.2"}]
    shots(b, "accounts")

    # Deleting the agent takes it out of its group too.
    delete_row(b, aid, AGENTS)
    b.until(f"{AGENTS} .of-notice", text="已删除")
    assert query(db, "SELECT id FROM business_user WHERE id=%s", (aid,)) == ()
    assert query(db, "SELECT business_user_ids FROM business_technique WHERE business_id=%s",
                 (owner["business_id"],)) == [{"business_user_ids": ""}]
    no_script_ran(b)


def test_plain_agent_is_not_offered_the_accounts(server, db, browsers):
    owner = sign_up(server)
    plain = add_agent(server, db, owner)
    b = log_in_workbench(browsers, server, dict(username=plain["username"], plain_password="agent-pw"))
    b.until(".wb-nav button[data-section='configs']", what="the back office's sections")
    assert not b.all(".wb-nav button[data-section='accounts']")
    token = log_in(server, plain["username"], "agent-pw")["token"]
    r = server.api("/business/user/adduserinfo", dict(token=token, username="robot", user_type=3))
    assert r["code"] != 200
    assert query(db, "SELECT id FROM business_user WHERE business_id=%s AND username='robot'", (owner["business_id"],)) == ()
