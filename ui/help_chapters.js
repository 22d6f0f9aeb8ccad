// The chapters of the Help dialog.
export const CHAPTERS = [
  {
    id: "modes",
    button: "1. Backup Modes",
    heading: "Backup for a Single Account (One-to-One)",
    paragraphs: [
      "One-to-One mode works with one mailbox at a time. Before anything is copied you can browse every folder and open any message, so you know exactly what will be saved.",
    ],
    steps: [
      "Connect: pick your provider on the left and sign in.",
      "Browse: look through the folder tree and the messages of each folder.",
      "Pick: tick the folders you want to keep.",
      "Start: choose a file format or a target account and start the backup.",
    ],
    after: "Prefer it over batch mode when you care about one account in detail, or want to check its contents before saving them.",
  },
  {
    id: "batch",
    button: "2. Batch Processing",
    heading: "Backing Up Many Accounts (Batch Mode)",
    paragraphs: [
      "Batch mode collects several accounts in a queue and processes them one after another with one set of options, so every account is saved the same way.",
      "Accounts join the queue when you sign in to them, or all at once from a CSV file: save the template from the sidebar, fill in one account per line (address, password, server, port, security, provider) and import it with Bulk Import.",
    ],
    steps: [
      "Sign in to each account, or import the CSV file.",
      "Check the queue on the Batch Queue screen.",
      "Choose folders per account and the options for the run; an account imported from a file has no folder list, and its run takes all of its folders.",
      "Start: the accounts are processed in queue order; one that fails does not stop the others. A backup to files puts each account in a folder of its own inside the output folder, named after its address.",
    ],
  },
  {
    id: "auth",
    button: "3. Authentication Guide",
    heading: "Login & Security Guide",
    paragraphs: [
      "Standard IMAP login needs the incoming server, the port (993 for a secure connection), your user name (usually the full address) and your password. Most providers fill in the server and port for you.",
      "Gmail and Outlook accounts with two-step verification do not accept the normal password over IMAP: create an app password in the account's security settings and use it here.",
      "OAuth sign-in opens your web browser at the provider's own page. You sign in there; the application never sees your password and receives a token that lets it read your mail.",
      "Common problems: a wrong server name or port, IMAP switched off in the account's settings, a normal password where an app password is needed, or a firewall that blocks the connection.",
    ],
  },
  {
    id: "preview",
    button: "4. Preview & Selection",
    heading: "Viewing and Selecting Your Emails",
    paragraphs: [
      "The folder list on the left shows the account's folder tree. Tick a folder to include it in the backup; the number of ticked folders is shown above the list.",
      "Click a folder to list its messages and open a message to read it and look at its attachments. Pictures a message loads from the internet stay hidden until you choose Show them, so the sender cannot tell that you opened it.",
      "Everything can be reached with the keyboard too: Tab moves between controls, Enter or Space opens a folder, a message or an attachment, Escape closes a dialog and Ctrl+Q asks to exit.",
      "Use the search box and the filter to find messages by person, by date or by a word in the subject.",
    ],
  },
  {
    id: "export",
    button: "5. Formats",
    heading: "Export & Migration Options",
    paragraphs: [
      "PST and MBOX keep whole folders in one file for other mail programs; EML, EMLX and MSG save one file per message; PDF, DOC, ODT, OTT, HTML and PNG make messages readable documents or pictures; CSV, JSON and TXT suit archives and searches; ICS and VCF hold calendar entries and contacts.",
      "A transfer to another account copies each message whole, attachments included, into the folder named under Destination (Quorvane_Migration unless you change it); with Maintain Folder Tree the source folders are made again beneath it, otherwise all messages go into that one folder. A Thunderbird profile on this computer can be the target too.",
      "What a transfer does not keep: the target server records the time of the copy as each message's arrival time (the date written in the message itself is unchanged), and no flags are carried over, so copied messages show as unread and unstarred.",
    ],
  },
  {
    id: "optimize",
    button: "6. Advanced Filter Settings",
    heading: "Advanced Filter & Export Settings",
    paragraphs: [
      "Remove Duplicates copies a message only once when the same message (by its Message-ID) turns up again; Exclude Attachments leaves out every message that has an attachment; Exclude Empty Folders skips folders with nothing to copy.",
      "Delta Migration copies only the messages that arrived in a folder since the last run with the same settings; the first run copies everything. Save in Single File puts all folders into one file; Split PST/MBOX Size starts a new PST or MBOX file past the size you choose.",
      "Limit the run to a date range, or to messages from or to a person or with a word in the subject; choose how files are named and where they are written.",
    ],
  },
  {
    id: "automate",
    button: "7. Task Management",
    heading: "Task Control & Automation",
    paragraphs: [
      "Schedule a backup of one account to run by itself, daily, weekly, monthly or at times you give as a cron expression; the application keeps running in the tray to start it.",
      "The activity logs record every run: open them with Logs at the bottom of the window.",
      "While a backup runs you can pause it, resume it, or stop it; a stopped run keeps what was already saved.",
    ],
  },
];
