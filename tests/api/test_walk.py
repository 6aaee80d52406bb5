"""A new company's first day, done from the pages alone as a person does it:
sign up with the mailed code, set up the chat window with a robot, teach the
robot from the knowledge base, add quick questions, a leave-message template,
a second agent in a skill group, chat with a visitor in a second window, read
the records and the statistics, and ask for the real-name check. Each step is
checked on the page (and where cheap in the database), with a screenshot."""
import re
import time

from browser import _browser_pool, browsers  # noqa: F401  (fixtures)
from conftest import log_in, query, unique_email
from test_office import choose, fill, open_section, row_with, save
from test_office_platform import AUTH, FORM, upload
from test_pages import bubbles, no_script_ran, png, wait_mode
from test_platform import id18

AGENTS, ROBOTS, GROUPS = "[data-resource='agents']", "[data-resource='robots']", "[data-resource='techniques']"
TABS, QUESTIONS = "[data-resource='tabs']", "[data-resource='questions']"
TEMPLATES = "[data-resource='msgtpl']"
KNOWLEDGE, RECORDS = "[data-resource='knowledge']", "[data-resource='records']"

QUESTION = "支持七天无理由退货吗"
ANSWER = "支持，签收后七天内可无理由退货"
WELCOME = "欢迎光临星河小店"


class Shots:
    """Numbered screenshots of the walk, desktop-sized; the key steps also at a
    phone's size (emulated: a headless window gets no narrower than about 500
    pixels)."""

    def __init__(self):
        self.n = 0

    def __call__(self, b, name, phone=False):
        self.n += 1
        b.shot(f"walk-{self.n:02d}-{name}")
        if not phone:
            return
        b.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                 {"width": 390, "height": 800, "deviceScaleFactor": 1, "mobile": True})
        try:
            time.sleep(0.5)  # the page lays itself out again on the next frames
            b.shot(f"walk-{self.n:02d}-{name}-phone")
        finally:
            b.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


def mailed_code(smtp, address, count=1):
    mails = smtp.wait_for(address, count=count)
    assert len(mails) >= count, f"no code mail to {address}"
    return re.search(r"您的验证码为：(\d+) ", mails[-1]["body"]).group(1)


def test_a_new_company_walks_the_back_office(server, db, smtp, browsers, tmp_path):
    shot = Shots()
    address, password = unique_email("walk"), "walk-pw-1"

    # Sign up at /register with the code the mail brought.
    b = browsers("owner")
    b.get(server.url("/register"))
    b.type("input[name=email]", address)
    b.click(".wb-row button")
    b.type("input[name=code]", mailed_code(smtp, address))
    b.type("input[name=business_name]", "星河小店")
    b.type("input[name=password]", password)
    shot(b, "register", phone=True)
    b.click(".wb-login button[type=submit]")
    b.click('[role="status"] a[href="/manager"]', what="the link to the workbench")
    owner = query(db, "SELECT u.id, u.business_id, b.business_name FROM business_user u JOIN business b "
                      "ON b.id=u.business_id WHERE u.username=%s", (address,))
    assert len(owner) == 1 and owner[0]["business_name"] == "星河小店"
    bid = owner[0]["business_id"]

    # Log in at /manager.
    b.type("input[name=username]", address)
    b.type("input[name=password]", password)
    b.click(".wb-login button[type=submit]")
    b.until('.wb-conn[data-state="online"]', what="logged in")
    shot(b, "workbench", phone=True)

    # The window's form offers no robot yet, and says where robots are made.
    open_section(b, "configs")
    b.click(".of-add")
    b.until(".of-form select[name='robot']", what="the robot's choice")
    assert b.texts(".of-form select[name='robot'] option") == ["不使用机器人"]
    b.until(".of-form .of-field:has(select[name='robot']) small", text="机器人在“账号与设置”中添加")
    b.click(".of-form .wb-tool")
    open_section(b, "accounts")
    b.click(f"{ROBOTS} .of-add")
    fill(b, "username", "小星", scope=f"{ROBOTS} .of-form")
    save(b, f"{ROBOTS} .of-form")
    b.until(f"{ROBOTS} .of-notice", text="已保存")
    robot = query(db, "SELECT id FROM business_user WHERE business_id=%s AND user_type=3", (bid,))
    assert len(robot) == 1
    robot = str(robot[0]["id"])

    open_section(b, "configs")
    b.click(".of-add")
    fill(b, "web_title", "官网咨询")
    b.wait(lambda: b.texts(".of-pv-title"), equals=["官网咨询"], what="the title in the preview")
    fill(b, "company", "星河小店")
    b.click(".of-rich-box")
    b.type(".of-rich-box", WELCOME)
    b.wait(lambda: b.texts(".of-pv-welcome"), equals=[WELCOME], what="the welcome in the preview")
    b.until(f".of-form select[name='robot'] option[value='{robot}']", what="the robot among the choices")
    choose(b, "robot", robot)
    b.click(".of-form [name='people_tips']")
    shot(b, "config-form", phone=True)
    save(b)
    b.until(".of-notice", text="已保存")
    config = query(db, "SELECT id, welcome, robot, people_tips, status FROM business_chat "
                       "WHERE business_id=%s AND web_title='官网咨询'", (bid,))
    assert len(config) == 1
    config = config[0]
    assert (config["welcome"], str(config["robot"]), str(config["people_tips"]), config["status"]) == (
        WELCOME, robot, "1", 1)
    row_with(b, "官网咨询")
    shot(b, "configs")

    # A knowledge category with an entry the robot answers from.
    open_section(b, "knowledge")
    choose(b, "cat_type", "1", scope=".of-catadd")
    fill(b, "cat_title", "售后", scope=".of-catadd")
    b.click(".of-catadd button[type=submit]")
    cat = b.until(".of-tree [data-cat]", lambda e: "售后" in e.text and e.get_attribute("data-cat"),
                  what="the new category in the tree")
    b.click(f".of-tree [data-cat='{cat}'] button")
    b.click(f"{KNOWLEDGE} .of-add")
    fill(b, "title", QUESTION, scope=f"{KNOWLEDGE} .of-form")
    b.click(f"{KNOWLEDGE} .of-rich-box")
    b.type(f"{KNOWLEDGE} .of-rich-box", ANSWER)
    save(b, f"{KNOWLEDGE} .of-form")
    b.until(f"{KNOWLEDGE} .of-notice", text="已保存")
    assert query(db, "SELECT content FROM business_knowledge WHERE business_id=%s AND title=%s",
                 (bid, QUESTION)) == [{"content": ANSWER}]
    # Copied to the robot's entries, which show it at once.
    b.until("[data-resource='robot'] td[data-col='title']", text=QUESTION, what="the robot's copy of the entry")
    fill(b, "keywords", QUESTION, scope=".of-robotsearch")
    b.click(".of-robotsearch button")
    b.until(".of-found dt", lambda e: QUESTION in e.text, what="the robot's answer on the page")
    shot(b, "knowledge")

    # A quick-question tab with a question.
    open_section(b, "quick")
    b.click(f"{TABS} .of-add")
    fill(b, "title", "常见问题", scope=f"{TABS} .of-form")
    save(b, f"{TABS} .of-form")
    b.until(f"{TABS} .of-notice", text="已保存")
    b.click(f"{TABS} tr[data-id='{row_with(b, '常见问题', TABS)}'] .of-questions-of")
    b.click(f"{QUESTIONS} .of-add")
    fill(b, "title", "多久发货？", scope=f"{QUESTIONS} .of-form")
    b.click(f"{QUESTIONS} .of-rich-box")
    b.type(f"{QUESTIONS} .of-rich-box", "下单后48小时内发货")
    save(b, f"{QUESTIONS} .of-form")
    b.until(f"{QUESTIONS} .of-notice", text="已保存")
    row_with(b, "多久发货？", QUESTIONS)
    assert [q["title"] for q in query(db, "SELECT title FROM business_question WHERE business_id=%s", (bid,))] == [
        "多久发货？"]
    shot(b, "quick")

    # A leave-message template of the fields every tenant starts with.
    open_section(b, "leave")
    b.click(f"{TEMPLATES} .of-add")
    fill(b, "title", "售后留言", scope=f"{TEMPLATES} .of-form")
    field = b.until(f"{TEMPLATES} .of-form input[name='fields_ids']", lambda e: e.get_attribute("value"),
                    what="a field to choose")
    b.click(f"{TEMPLATES} .of-form input[name='fields_ids'][value='{field}']")
    b.wait(lambda: len(b.all(".of-lm-preview .of-lm-field")), equals=1, what="the field in the form's preview")
    save(b, f"{TEMPLATES} .of-form")
    b.until(f"{TEMPLATES} .of-notice", text="已保存")
    # The page says which template the window takes: the first listed, now this one.
    b.until(f"{TEMPLATES} .of-tplnote", text="聊天窗口的留言表单使用列表中第一个启用的模板")
    b.wait(lambda: b.texts(f"{TEMPLATES} td[data-col='title']")[:1], equals=["售后留言"], what="the new template first")
    first = server.api("/business/msgtpl/lists", dict(business_id=bid, status=1, page=1, limit=1))["data"]["list"]
    assert [t["title"] for t in first] == ["售后留言"]
    assert query(db, "SELECT fields_ids FROM business_msgtpl WHERE business_id=%s AND title='售后留言'",
                 (bid,)) == [{"fields_ids": field}]
    shot(b, "leave")

    # A second agent, with the code mailed to it, and a skill group holding it.
    open_section(b, "accounts")
    desk = unique_email("desk")
    form = f"{AGENTS} .of-form"
    b.click(f"{AGENTS} .of-add")
    fill(b, "username", desk, scope=form)
    fill(b, "nickname", "小王", scope=form)
    fill(b, "password", "agent-pw-1", scope=form)
    fill(b, "repassword", "agent-pw-1", scope=form)
    b.click(f"{form} .of-code-send")
    b.until(f"{form} .of-code-note", what="the code sent")
    fill(b, "code", mailed_code(smtp, desk), scope=form)
    save(b, form)
    b.until(f"{AGENTS} .of-notice", text="已保存")
    agent = str(row_with(b, desk, AGENTS))
    log_in(server, desk, "agent-pw-1")
    b.click(f"{GROUPS} .of-add")
    fill(b, "title", "售后组", scope=f"{GROUPS} .of-form")
    b.click(f"{GROUPS} .of-form input[name='business_user_ids'][value='{agent}']")
    save(b, f"{GROUPS} .of-form")
    b.until(f"{GROUPS} .of-notice", text="已保存")
    b.wait(lambda: b.texts(f"{GROUPS} td[data-col='business_user_ids_text']"), equals=["小王"], what="the group")
    assert query(db, "SELECT business_user_ids FROM business_technique WHERE business_id=%s", (bid,)) == [
        {"business_user_ids": agent}]
    shot(b, "accounts", phone=True)

    # Online; a visitor in a second window asks the robot, then a person.
    if b.js("return document.querySelector('.wb-switch').dataset.online") != "1":
        b.click(".wb-switch")
    b.until(".wb-switch[data-online='1']", what="online")
    v = browsers("visitor")
    v.get(server.url(f"/talk?business_id={bid}&config_id={config['id']}"))
    wait_mode(v, "robot")
    v.until(".vl-welcome", text=WELCOME, what="the welcome text")
    v.until(".vl-tab", text="常见问题")
    v.type(".vl-input", QUESTION, enter=True)
    v.until(".vl-in .vl-bubble", lambda e: ANSWER in e.text, what="the robot's answer from the knowledge base")
    shot(v, "visitor-robot", phone=True)
    v.type(".vl-input", "发票怎么开", enter=True)
    v.click(".vl-in .vl-bubble button.vl-linkbtn", what="the link to a person")
    wait_mode(v, "chat")
    v.type(".vl-input", "你好，我想问一下物流", enter=True)
    # The agent, still in the accounts page, sees a message wait on the visitors' section.
    b.until(".wb-nav button[data-section='chats'] .wb-badge", lambda e: int(e.text) >= 1,
            what="the unread count on the visitors")
    b.click(".wb-nav button[data-section='chats']")
    vid = b.until(".wb-visitor", lambda e: e.get_attribute("data-visitor"), what="the visitor in the list")
    b.click(f'.wb-visitor[data-visitor="{vid}"]')
    b.until(".wb-in .wb-bubble", text="你好，我想问一下物流")
    # Every line has its time, those that arrived while the agent was elsewhere too.
    assert all(re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", x) for x in b.texts(".wb-msg .wb-meta time")), \
        b.texts(".wb-msg .wb-meta time")
    b.type(".wb-pane textarea", "您好，今天就发货", enter=True)
    v.until(".vl-in .vl-bubble", text="您好，今天就发货")
    # Once the history has named every line, each message is shown once, in
    # the order sent; the robot's fallback (stored without its link to a
    # person) keeps the link it came with.
    v.wait(lambda: v.js("const m = [...document.querySelectorAll('.vl-msg')];"
                        "return m.length >= 6 && m.every((li) => li.dataset.id)"), what="every line named")
    ids = [int(x) for x in v.attrs(".vl-msg", "data-id")]
    assert ids == sorted(set(ids)), ids
    assert len(v.all(".vl-in .vl-bubble button.vl-linkbtn")) == 1
    shot(b, "agent-chat", phone=True)
    shot(v, "visitor-chat")
    sent = {(m["message"], str(m["receive_type"])) for m in query(
        db, "SELECT message, receive_type FROM chat_message WHERE business_id=%s AND "
            "IF(receive_type=1, send_id, receive_id)=%s", (bid, vid))}
    assert {(QUESTION, "1"), (ANSWER, "2"), ("你好，我想问一下物流", "1"), ("您好，今天就发货", "2")} <= sent, sent

    # The records of that chat, and the day's statistics.
    open_section(b, "records")
    b.until(f"{RECORDS} td[data-col='message']", text="您好，今天就发货")
    mine = row_with(b, "你好，我想问一下物流", RECORDS)
    b.click(f"{RECORDS} tr[data-id='{mine}'] .of-view")
    b.wait(lambda: any("您好，今天就发货" in x for x in b.texts(".of-transcript li")), what="the transcript")
    shot(b, "records", phone=True)
    b.click(".of-talk-close")
    open_section(b, "stats")
    # Today's visitors, their messages and the agents' (counted as side work, so perhaps a moment late).
    b.wait(lambda: all(int(x) >= 1 for x in b.texts(".of-st-figures dd")[-3:]), what="today's figures")
    shot(b, "stats", phone=True)

    # The real-name authentication, with the pictures of the documents.
    open_section(b, "auth")
    fill(b, "host", "shop.example.com", scope=FORM)
    number = id18("11010119900307123")
    fill(b, "id_card", number, scope=FORM)
    for i, name in enumerate(("card_head", "card_back", "license")):
        path = tmp_path / f"{name}.png"
        path.write_bytes(png(4 + i, 3))
        upload(b, name, path)
    save(b, FORM)
    b.until(f"{AUTH} .of-notice", text="已提交，请等待审核")
    b.until(f"{AUTH} .of-au-state", lambda e: e.get_attribute("data-state") == "pending", what="under review")
    # Pressed at the foot of the form, the answer is brought into view.
    b.wait(lambda: b.js("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                        "return r.top >= 0 && r.bottom <= innerHeight", f"{AUTH} .of-notice"), what="the answer in view")
    assert [(r["host"], r["id_card"]) for r in query(
        db, "SELECT host, id_card FROM admin_authentication WHERE business_id=%s", (bid,))] == [
        ("shop.example.com", number)]
    shot(b, "auth", phone=True)
    no_script_ran(b, v)
