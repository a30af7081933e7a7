#!/usr/bin/python3
"""Checks what a soak left: every job archived once with its outcome, and every fax and
mail received exactly once.

Usage: check_archive.py BACKUP OUTBOX MAILBOX FAX_TITLES MAIL_TITLES
  FAX_TITLES and MAIL_TITLES are comma-separated job titles ("" for none); a fax is known by
  the title in its reference header, a mail by its subject. Exit status 1 on any problem.
"""
import configparser
import email
import email.policy
import glob
import json
import os
import sys


def archived_tickets(backup, problems):
    titles = {}
    for ticket in sorted(glob.glob(os.path.join(backup, "*.ini"))):
        parser = configparser.ConfigParser(interpolation=None, strict=False)
        parser.optionxform = str.lower
        try:
            parser.read(ticket, encoding="latin-1")
            info, status = parser["information"], parser["Status"]
        except (configparser.Error, KeyError) as error:
            problems.append(f"{ticket}: torn ticket ({error})")
            continue
        title = info.get("faxtitle", "?")
        titles[title] = titles.get(title, 0) + 1
        if status.get("faxprogress") != "100" or status.get("infax", "0") != "0":
            problems.append(f"{ticket}: archived without its outcome ({dict(status)})")
        base = ticket[:-4]
        for extension in (".apf", ".txt"):
            if not os.path.exists(base + extension):
                problems.append(f"{base}{extension} missing from the archive")
    return titles


def faxes_sent(outbox):
    sent = {}
    for record in glob.glob(os.path.join(outbox, "*.json")):
        with open(record) as file:
            data = json.load(file)
        if data.get("outcome") == "sent":
            title = data.get("header", {}).get("FaxTitle")
            sent[title] = sent.get(title, 0) + 1
    return sent


def mails_received(mailbox, problems):
    received = {}
    for path in glob.glob(os.path.join(mailbox, "*.eml")):
        with open(path, "rb") as file:
            message = email.message_from_binary_file(file, policy=email.policy.default)
        pictures = [part for part in message.walk()
                    if (part.get_filename() or "").endswith(".gif")
                    and part.get_content().startswith(b"GIF8")]
        if not pictures:
            problems.append(f"{path}: a mail without its pictures")
        subject = str(message["Subject"])
        received[subject] = received.get(subject, 0) + 1
    return received


def main():
    backup, outbox, mailbox = sys.argv[1:4]
    fax_titles = [t for t in sys.argv[4].split(",") if t]
    mail_titles = [t for t in sys.argv[5].split(",") if t]
    problems = []
    archived = archived_tickets(backup, problems)
    faxes = faxes_sent(outbox)
    mails = mails_received(mailbox, problems) if os.path.isdir(mailbox) else {}
    for road, titles, sent in (("fax", fax_titles, faxes), ("mail", mail_titles, mails)):
        for title in titles:
            if archived.get(title) != 1:
                problems.append(f"{title}: {archived.get(title, 0)} archived tickets")
            if sent.get(title) != 1:
                problems.append(f"{title}: {road} sent {sent.get(title, 0)} times")
    jobs = len(fax_titles) + len(mail_titles)
    if sum(archived.values()) != jobs:
        problems.append(f"{sum(archived.values())} tickets archived for {jobs} jobs")
    for problem in problems:
        print("check:", problem)
    print(f"check: {jobs} jobs, {sum(faxes.values())} faxes and {sum(mails.values())} mails "
          f"received, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
