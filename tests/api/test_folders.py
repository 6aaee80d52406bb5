"""A packaged install puts the program's files where its system wants them:
the static folder, the data folder and the uploads folder come from settings."""
import requests

from conftest import ROOT, query, sign_up


def test_static_data_and_uploads_from_their_settings(make_server, db, tmp_path):
    static, data, uploads = tmp_path / "share", tmp_path / "lib", tmp_path / "state"
    static.mkdir()
    data.mkdir()
    uploads.mkdir()
    (static / "app").symlink_to(ROOT / "static" / "app")
    (static / "ip.data").write_text("16909056\t16909311\t福建\t福州\n")  # 1.2.3.0/24
    (data / "division_codes.txt").symlink_to(ROOT / "data" / "division_codes.txt")
    server = make_server("folders", static_dir=str(static), data_dir=str(data),
                         upload_dir=str(uploads))
    # The pages come from the static folder.
    assert server.get("/manager").status_code == 200
    # Uploads go to their own folder and are served back as uploads.
    r = server.post("/chat/file/upload", files={"file": ("note.txt", b"<b>hi</b>")}).json()
    assert r["code"] == 200, r
    url = r["data"]["url"]
    assert url.startswith("/static/uploadfile/")
    stored = uploads / url[len("/static/uploadfile/"):]
    assert stored.read_bytes() == b"<b>hi</b>"
    got = requests.get(server.url(url), timeout=10)
    assert got.status_code == 200 and got.content == b"<b>hi</b>"
    assert got.headers["Content-Disposition"] == "attachment"
    assert "sandbox" in got.headers["Content-Security-Policy"]
    # Visitors are placed by the range file of the static folder.
    owner = sign_up(server)
    config = query(db, "SELECT id FROM business_chat WHERE business_id=%s",
                   (owner["business_id"],))[0]["id"]
    v = server.api("/chat/message/getvisiter", {"business_id": owner["business_id"],
                                                "config_id": config},
                   headers={"X-Forwarded-For": "1.2.3.4"})["data"]
    assert (v["province"], v["ip_addr"]) == ("福建", "福州")
