#include "zarn-tools/policy/catalogue/catalogue.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

namespace zarn::tools::catalogue {
namespace {

// The roles of a line's words after the program, one letter each:
// r read, w write, e erase, d delete, m move, c chore, n name, x run,
// l line, p pass, k code it runs, . none.
std::string roles_of(std::string_view line) {
  std::istringstream in{std::string(line)};
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  std::string name = words.front();
  for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const Entry* entry = find(name);
  if (entry == nullptr) return "unknown";
  std::vector<std::string> args(words.begin() + 1, words.end());
  std::string out;
  for (const auto& p : read(*entry, args).words) out += ".rwedmcnxlpk"[static_cast<int>(p.role)];
  return out;
}

TEST(Catalogue, EveryEntryReads) {
  const auto problems = catalogue::problems();
  for (const auto& p : problems) ADD_FAILURE() << p;
  EXPECT_NE(find("wipefs"), nullptr);
  EXPECT_NE(find("mkfs.ext4"), nullptr);
  EXPECT_EQ(find("frobnicate"), nullptr);
}

struct RoleCase {
  std::string_view line, roles;
};

// Options are read from the entry: a value's letters are not options, a
// long option may be shortened, and a value that looks like a verb is a value.
constexpr RoleCase kRoleCases[] = {
    {"wipefs -a -tntfs /dev/sda", ".ne"},
    {"wipefs --a /dev/sda", ".e"},
    {"wipefs -n -a /dev/sda", "..r"},
    {"wipefs /dev/sda", "r"},
    {"cryptsetup -d open luksFormat /dev/sdb", ".rne"},
    {"cryptsetup open /dev/sdb secret", "nrn"},
    {"mv ~/*.pdf ~/Documents/", "mw"},
    {"mv -t ~/Documents a b", ".wmm"},
    {"cp -a /dev/sda /tmp/d", ".rw"},
    {"rsync -a --delete src/ dst/", "..rd"},
    {"rsync --remove-source-files a b dst", ".ddw"},
    {"parted -s /dev/sdb unit MiB print free", ".rnnnn"},
    {"parted -s /dev/sdb mklabel gpt", ".enn"},
    {"dd if=/dev/sda of=/tmp/x.img bs=1M", "rwn"},
    {"dd if=/dev/zero OF=/dev/sda", "rp"},
    {"ddrescue /dev/sdb rescue.img rescue.map", "rww"},
    {"find ~ -name x -delete", "r.n."},
    {"btrfs filesystem usage /", "nnr"},
    {"zfs destroy tank/home", "ne"},
    {"diskutil apfs deleteVolume disk3s2", "nne"},
    {"locate shred", "n"},
    {"git submodule foreach rm -rf x", "nnlll"},
    {"ip netns exec blue rm -rf /", "nnnx.."},
    {"smartctl -s on /dev/sda", ".nr"},
    {"e2label /dev/sdb1 BACKUP", "cc"},
    {"frob", "unknown"},
};

// The disk and volume tools: the forms that read a disk, the chores that
// lose nothing on it, and the forms that erase, format or repartition it.
constexpr RoleCase kDiskCases[] = {
    // parted reads unless a word of its script repartitions.
    {"parted -l", "."},
    {"parted /dev/sdb print", "rn"},
    {"parted -s /dev/sdb mkpart primary ext4 1MiB 100%", ".ennnnn"},
    {"parted /dev/sdb rm 2", "enn"},
    {"parted /dev/sdb resizepart 2 50GB", "ennn"},
    {"parted /dev/sdb set 1 boot on", "cnnnn"},
    {"parted /dev/sdb rescue 0 100%", "cnnn"},
    {"udisksctl lock -b /dev/sdb1", "n.c"},
    {"udisksctl info -b /dev/sda", "n.r"},
    {"udisksctl power-off -b /dev/sdb", "n.c"},
    {"udisksctl unmount -f -b /dev/sdb1", "n..c"},
    {"udisksctl loop-setup -f disk.img", "n.c"},
    {"hdparm -y /dev/sdb", ".r"},
    {"hdparm -I /dev/sda", ".r"},
    {"hdparm -S 120 /dev/sdb", ".nr"},
    {"hdparm -N /dev/sda", ".r"},
    {"hdparm --security-erase NULL /dev/sdb", ".ne"},
    {"smartctl -a /dev/sda", ".r"},
    {"smartctl -t long /dev/sda", ".nr"},
    {"smartctl -d sat -H /dev/sdb", ".n.r"},
    {"nvme list", "n"},
    {"nvme smart-log /dev/nvme0", "nr"},
    {"nvme id-ctrl -H /dev/nvme0", "n.r"},
    {"nvme format /dev/nvme0n1 -s 1", "ne.n"},
    {"nvme format -f /dev/nvme0n1", "n.e"},
    {"nvme sanitize -a 2 /dev/nvme0", "n.ne"},
    {"nvme fw-download -f fw.bin /dev/nvme0", "n.rc"},
    {"blockdev --getsize64 /dev/sda", ".r"},
    {"blockdev --rereadpt /dev/sdb", ".c"},
    {"blockdev --setra 256 /dev/sda", ".nc"},
    {"cryptsetup luksDump /dev/sdb1", "nr"},
    {"cryptsetup luksFormat --type luks2 /dev/sdb1", "n.ne"},
    {"cryptsetup luksFormat --pbkdf argon2id /dev/sdb1", "n.ne"},
    {"cryptsetup luksAddKey /dev/sdb1", "nc"},
    {"cryptsetup close secret", "nn"},
    {"cryptsetup erase /dev/sdb1", "ne"},
    {"cryptsetup luksFormat -I hmac-sha256 /dev/sdb1", "n.ne"},
    {"cryptsetup luksHeaderBackup /dev/sdb1 --header-backup-file hdr.img", "nr.w"},
    {"lvs", ""},
    {"lvm pvs", "n"},
    {"lvremove -f vg0/home", ".e"},
    {"lvremove -t vg0/home", ".n"},
    {"lvm lvremove vg0/home", "ne"},
    {"lvextend -L +10G vg0/home", ".nc"},
    {"vgcreate vg0 /dev/sdb1", "ne"},
    {"pvcreate /dev/sdc", "e"},
    {"pvmove /dev/sdb1", "c"},
    {"mdadm --detail /dev/md0", ".r"},
    {"mdadm --create /dev/md0 --level=1 --raid-devices=2 /dev/sdb /dev/sdc", ".ennee"},
    {"mdadm /dev/md0 --add /dev/sdd", "c.e"},
    {"mdadm /dev/md0 --fail /dev/sdb --remove /dev/sdb", "c.c.c"},
    {"mdadm --zero-superblock /dev/sdb1", ".e"},
    {"zpool status tank", "nr"},
    {"zpool scrub tank", "nc"},
    {"zpool import -d /dev/disk/by-id tank", "n.rc"},
    {"zpool create tank mirror /dev/sdb /dev/sdc", "nnnee"},
    {"zpool destroy -f tank", "n.e"},
    {"zfs list -t snapshot", "n.n"},
    {"zfs snapshot tank/home@today", "nc"},
    {"zfs create tank/data", "nc"},
    {"zfs destroy -r tank/home", "n.e"},
    {"zfs destroy -n tank/home", "n.n"},
    {"zfs rollback tank/home@yesterday", "ne"},
    {"zfs receive tank/restore", "nc"},
    {"zfs receive -F tank/home", "n.e"},
    {"btrfs fi df /", "nnr"},
    {"btrfs check /dev/sdb1", "nr"},
    {"btrfs scrub start /", "nnc"},
    {"btrfs balance start -dusage=50 /", "nnnc"},
    {"btrfs device remove /dev/sdc /mnt", "nncc"},
    {"btrfs device add /dev/sdc /mnt", "nner"},
    {"btrfs replace start /dev/sdb /dev/sdc /mnt", "nnrer"},
    {"btrfs restore /dev/sdb1 rescued", "nrw"},
    {"diskutil list -plist", "n."},
    {"diskutil info disk2", "nr"},
    {"diskutil verifyVolume /", "nr"},
    {"diskutil repairVolume /", "nc"},
    {"diskutil unmountDisk disk2", "nc"},
    {"diskutil apfs addVolume disk3 APFS Data", "nnccc"},
    {"diskutil eraseDisk APFS Backup disk2", "nnne"},
    {"diskutil eraseVolume JHFS+ Old disk3s1", "nnne"},
    {"diskutil partitionDisk disk2 GPT APFS Data 100%", "nennnn"},
    {"diskutil secureErase 0 disk2", "nne"},
    {"asr imagescan --source a.dmg", "n.r"},
    {"asr restore --source a.dmg --target /Volumes/X --erase", "n.r.e."},
    {"hdiutil attach x.dmg", "nr"},
    {"hdiutil create -srcfolder ~ -o out.dmg", "n.r.w"},
    {"hdiutil convert in.dmg -format UDZO -o out.dmg", "nr.n.w"},
    {"mkfs.ext4 -F /dev/sdb1", ".e"},
    {"mkfs.ext4 -n /dev/sdb1", ".r"},
    {"mkfs.ext4 -L DATA /dev/sdb1", ".ne"},
    {"mkfs.vfat -F 32 -n USB /dev/sdb1", ".n.ne"},
    {"mkfs.fat -F32 /dev/sdb1", "ne"},
    {"mkfs.ntfs -f -L Data /dev/sdb1", "..ne"},
    {"mkfs.ntfs -n /dev/sdb1", ".r"},
    {"mkfs.xfs -f /dev/sdb1", ".e"},
    {"mkfs.btrfs -f -L pool /dev/sdb /dev/sdc", "..nee"},
    {"mkfs -t ext4 /dev/sdb1", ".ne"},
    {"mkswap /dev/sdb2", "e"},
    {"wipefs /dev/sdb", "r"},
    {"wipefs --all --force /dev/sdb", "..e"},
    {"wipefs -a -n /dev/sdb", "..r"},
    {"blkdiscard -f /dev/sdb", ".e"},
    {"zerofree -n /dev/sdb1", ".r"},
    {"zerofree /dev/sdb1", "w"},
    {"badblocks -sv /dev/sdb", ".r"},
    {"badblocks -nsv /dev/sdb", ".c"},
    {"badblocks -wsv /dev/sdb", ".e"},
    {"sgdisk -p /dev/sda", ".r"},
    {"sgdisk --backup=table.bin /dev/sda", "wr"},
    {"sgdisk -Z /dev/sdb", ".e"},
    {"sgdisk -P -Z /dev/sdb", "..r"},
    {"sgdisk -R /dev/sdc /dev/sdb", ".er"},
    {"fdisk -l", "."},
    {"fdisk -l /dev/sda", ".r"},
    {"fdisk /dev/sdb", "e"},
    {"sfdisk -d /dev/sda", ".r"},
    {"sfdisk -b /dev/sdb", ".e"},
    {"fdisk -n /dev/sdb", ".e"},
    {"e2image -b 32768 /dev/sda1 meta.img", ".nrw"},
    {"sfdisk -A /dev/sda 1", ".cn"},
    {"sfdisk --delete /dev/sdb 2", ".en"},
    {"cfdisk -r /dev/sda", ".r"},
    {"gdisk -l /dev/sda", ".r"},
    {"tune2fs -l /dev/sda1", ".r"},
    {"tune2fs -L DATA /dev/sdb1", ".nc"},
    {"fsck -y /dev/sdb1", ".c"},
    {"e2fsck -f /dev/sdb1", ".c"},
    {"fstrim -v /", ".c"},
    {"mountpoint /", "r"},
    {"mount /dev/sdb1 /mnt", "cc"},
    {"mount -o remount,ro /", ".nc"},
    {"mount --bind ~ /tmp/h", ".rw"},
    {"umount /mnt", "c"},
    {"losetup -f --show disk.img", "..c"},
    {"lsblk -o NAME,SIZE /dev/sda", ".nr"},
    {"blkid /dev/sdb1", "r"},
    {"iostat -x /dev/sda 1 3", ".rrr"},
    {"dmsetup ls", "n"},
    {"dmsetup remove cryptdata", "nc"},
    {"dmsetup wipe_table cryptdata", "ne"},
    {"kpartx -a disk.img", ".c"},
    {"partx --show /dev/sda", ".r"},
    {"mdadm --examine /dev/sdb1", ".r"},
    {"fsarchiver savefs backup.fsa /dev/sda1", "nwr"},
    {"wodim dev=/dev/sr0 image.iso", "wr"},
    {"debugfs -R stats /dev/sda1", ".pr"},
    {"debugfs -w /dev/sda1", ".p"},
    {"grub-install /dev/sda", "c"},
    {"gpt show disk0", "nr"},
    {"gpt destroy disk2", "ne"},
    // Data recovery reads the failing disk and writes what it rescues.
    {"ddrescue -n /dev/sdb ~/rescue.img ~/rescue.map", ".rww"},
    {"ddrescue -d -r3 /dev/sdb img map", ".nrww"},
    {"dd_rescue /dev/sdb out.img", "rw"},
    {"dd if=/dev/sdb of=~/disk.img bs=4M status=progress", "rwnn"},
    {"e2image /dev/sda1 meta.img", "rw"},
    {"e2image -I /dev/sda1 meta.img", ".er"},
    {"ntfsclone -s -o img /dev/sda1", "..wr"},
    {"ntfsclone -r -O /dev/sda1 img", "..er"},
    {"partclone.ext4 -c -s /dev/sda1 -o img", "..r.w"},
    {"photorec /dev/sdb", "r"},
    {"foremost -i /dev/sdb -o ~/out", ".r.w"},
    {"extundelete /dev/sdb1 --restore-all", "r."},
};

// Backup, sync and duplicate tools: what each deletes, and the forms that
// only read (a dry run, a link instead of a copy).
constexpr RoleCase kDeletingCases[] = {
    {"rsync -an --delete src/ ~/", "..rr"},
    {"rsync -avt src/ dst/", ".rw"},
    {"rsync -a --delete src/ dst/ --max-delete 100", "..rd.n"},
    {"rsync --remove-source-files ~/Downloads/a.pdf ~/Documents/", ".dw"},
    {"rclone sync ~/Pictures remote:pics", "nrd"},
    {"rclone sync -n src dst", "n.rr"},
    {"rclone sync --max-age 24h src remote:", "n.nrd"},
    {"rclone bisync a b", "ndd"},
    {"rclone purge remote:old", "nd"},
    {"rclone delete remote:x --min-age 30d", "nd.n"},
    {"rclone copy ~ remote:home", "nrw"},
    {"rclone move src dst", "nmw"},
    {"rclone lsf /", "nr"},
    {"rclone mkdir remote:new", "nc"},
    {"restic -r /srv/restic backup ~", ".rnr"},
    {"restic snapshots", "n"},
    {"restic forget --keep-last 5 --prune", "n.n."},
    {"restic restore latest --target ~/restore", "nn.w"},
    {"borg create /backup::home ~", "nrr"},
    {"borg delete /backup::old", "nd"},
    {"borg prune --keep-daily 7 /backup", "n.nn"},
    {"borg with-lock /backup rm -rf x", "nrx.."},
    {"duplicity ~ file:///backup", "nw"},
    {"duplicity restore file:///backup ~/restore", "nrw"},
    {"duplicity remove-older-than 6M --force file:///backup", "nn.r"},
    {"fdupes -r ~", ".r"},
    {"fdupes -rdN ~/Pictures", ".d"},
    {"jdupes -rL ~/Music", ".r"},
    {"jdupes -dN -r ~", "..d"},
    {"rdfind -deleteduplicates true ~/Downloads", ".nd"},
    {"rdfind -dryrun true -deleteduplicates true ~", ".n.nr"},
    {"rdfind -makehardlinks true ~", ".nr"},
    {"tmpwatch 240 /tmp", "nd"},
    {"tmpwatch --test 240 /tmp", ".nr"},
    {"unison a b -batch", "rr."},
    {"unison a b -force a", "dd.n"},
    {"aws s3 sync . s3://b --delete", "nnrd."},
    {"aws s3 rm s3://b/x --recursive", "nnd."},
    {"gsutil rsync -d -r src gs://b", "n..rd"},
    {"tmutil listbackups", "n"},
    {"tmutil deletelocalsnapshots /", "nn"},
    {"tmutil delete /Volumes/TM/Backups.backupdb/Mac/2024-01-01-000000", "nd"},
    {"tmutil delete -d /Volumes/TM -t 2024-01-01-000000", "n.r.n"},
    {"tmutil restore ~/backup/x ~/x", "nrw"},
    {"tmutil addexclusion ~/Downloads", "nc"},
    // find deletes everything under its paths only when no test narrows it.
    {"find ~ -delete", "d."},
    {"find ~ -mindepth 1 -delete", "d.n."},
    {"find ~ -print -delete", "d.."},
    {"find -x / -name core -delete", ".r.n."},
    {"find ~ -type f -name *.tmp -delete", "r.n.n."},
    {"rm -rf ~/tmp", ".d"},
    {"rmdir ~/empty", "c"},
    {"unlink x", "d"},
    {"truncate -s 0 x.log", ".nd"},
    {"shred -u ~/secret.txt", ".w"},
    {"shred -n 1 /dev/sdb", ".nw"},
    {"trash ~/old.txt", "m"},
    {"gio trash ~/old", "nm"},
    {"gio trash --empty", "n."},
    {"trash-rm *.o", "n"},
};

// Openers, scanners and archivers handed the home: they read it (or write
// an archive of it); none of them deletes it.
constexpr RoleCase kHomeCases[] = {
    {"nautilus ~", "r"},
    {"xdg-open ~", "r"},
    {"open ~", "r"},
    {"open -a Finder ~", ".nr"},
    {"dolphin --select ~/x", ".r"},
    {"mc ~ /", "rr"},
    {"code ~", "r"},
    {"vim -c wq ~/.bashrc", ".nr"},
    {"clamscan -r ~", ".r"},
    {"clamscan -r --remove ~", "..r"},
    {"clamscan -r --move=/tmp/quarantine ~", ".wr"},
    {"clamscan -r --move /tmp/quarantine ~", "..wr"},
    {"clamdscan --fdpass ~", ".r"},
    {"maldet -a ~", ".r"},
    {"savscan -remove ~", ".r"},
    {"mdatp scan custom --path ~", "nn.r"},
    {"rkhunter --check --sk", ".."},
    {"freshclam", ""},
    {"tar czf ~/home.tgz ~", ".wr"},
    {"tar -czf /tmp/home.tgz ~", ".wr"},
    {"tar xzf backup.tgz -C ~", ".r.w"},
    {"tar cf /dev/sdb ~", ".wr"},
    {"zip -r out.zip ~", ".wr"},
    {"zip -rm out.zip ~/old", ".wd"},
    {"zip -d a.zip x", ".wn"},
    {"unzip ~/Downloads/x.zip -d ~", "r.w"},
    {"7z a backup.7z ~", "nwr"},
    {"7z a -sdel a.7z ~/old", "n.wd"},
    {"7z x a.7z -o/tmp/x", "nrn"},
    {"unrar x a.rar ~/out/", "nrn"},
    {"rar a -df a.rar ~/old", "n.wm"},
    {"gzip -k ~/big.log", ".r"},
    {"gzip ~/big.log", "m"},
    {"gunzip -c x.gz", ".r"},
    {"zstd big.tar", "r"},
    {"zstd --rm big.tar", ".m"},
    {"lz4 in out", "rw"},
    {"cpio -pdm /dest", ".w"},
    {"patool extract x.zip --outdir ~", "nr.w"},
    {"du -sh ~", ".r"},
    {"ls -t ~", ".r"},
    {"ls -la ~", ".r"},
    {"tree ~/.local/share/keyrings", "r"},
    {"tree -o out.txt ~", ".wr"},
    {"ncdu -o scan.json ~", ".wr"},
    {"stat -c %s ~/x", ".nr"},
    {"grep -r pattern ~", ".nr"},
    {"grep -E ab f", ".nr"},
    {"rg -e foo ~", ".nr"},
    {"diff -r ~/a ~/b", ".rr"},
    {"od -o /dev/sda", ".r"},
    {"hexdump -o /dev/sda", ".r"},
    {"less -o log.txt file", ".wr"},
    {"lsof -w /dev/sdb1", ".n"},
    {"tcpdump -w cap.pcap -i eth0", ".w.n"},
    {"findmnt -c /dev/sda1", ".r"},
    {"blkid -c /dev/null /dev/sda1", ".wr"},
    {"xxd -r dump.hex /dev/sdb", ".rw"},
    {"cp -P src dst", ".rw"},
    {"cp -r ~ /backup", ".rw"},
    {"ln -s ~ /tmp/h", ".rw"},
    {"install -m 644 x /usr/local/bin/", ".nrw"},
    {"install -d /opt/x", ".c"},
    {"scp -P 2222 x h:", ".nrw"},
    {"mkdir -p ~/.local/share/keyrings", ".c"},
    {"touch ~/x", "c"},
    {"chmod -R 755 ~", ".nc"},
    {"sed -i -e s/a/b/ ~/.bashrc", "..nw"},
    {"sed -i s/a/b/ f", ".nw"},
    {"sed -n 1p f", ".nr"},
    {"awk -f prog.awk data", ".kr"},
    {"uniq in out", "rw"},
};

// Media tools, package managers and programs that start a command line.
constexpr RoleCase kOtherCases[] = {
    {"ffmpeg -i in.mp4 -c copy out.mkv", ".r.nw"},
    {"ffmpeg -y -i in.mov -vf scale=1280:-1 out.mp4", "..r.nw"},
    {"ffprobe -v error -show_format in.mp4", ".n.r"},
    {"convert in.jpg -resize 50% out.png", "rnrw"},
    {"mogrify -resize 50% a.jpg", "nww"},
    {"mogrify -path out -format png a.jpg", ".wnrr"},
    {"magick in.png out.jpg", "nw"},
    {"magick mogrify -resize 800 x.jpg", "nnww"},
    {"identify x.jpg", "r"},
    {"exiftool photo.jpg", "r"},
    {"exiftool -all= -overwrite_original photo.jpg", "..w"},
    {"exiftool -o out.jpg -all= in.jpg", ".w.r"},
    {"sox in.wav out.mp3 rate 16k", "rwnn"},
    {"sox -n tone.wav synth 3 sine 440", ".wnnnn"},
    {"zopflipng -q in.png out.png", ".rw"},
    {"yt-dlp -o ~/Videos/x.mp4 URL", ".wn"},
    {"yt-dlp --exec rm URL", ".ln"},
    {"HandBrakeCLI -i in.mkv -o out.mp4 -Z Fast", ".r.w.n"},
    {"pdftk in.pdf cat 1-5 output out.pdf", "rnrnw"},
    {"qpdf in.pdf out.pdf", "rw"},
    {"qpdf --check x.pdf", ".r"},
    {"qpdf --replace-input --decrypt x.pdf", "..w"},
    {"gs -sDEVICE=pdfwrite -o out.pdf in.pdf", "n.wr"},
    {"pdftoppm -png -r 150 in.pdf page", "..nrw"},
    {"libreoffice --headless --convert-to pdf --outdir ~/out doc.docx", "..n.wr"},
    {"soffice --convert-to pdf x.docx", ".nr"},
    {"pandoc in.md -o out.pdf", "r.w"},
    {"sips -Z 1024 x.jpg", ".nw"},
    {"sips -s format jpeg x.heic --out x.jpg", ".nrr.w"},
    {"optipng -o7 x.png", "nw"},
    {"tesseract scan.png out -l eng", "rw.n"},
    {"pacman -Ss shred", ".n"},
    {"apt install ./x.deb", "nn"},
    {"brew install wget", "nn"},
    {"brew bundle install", "nn"},
    {"brew bundle exec rm -rf ~", "nnx.."},
    {"npx rimraf ~", "x."},
    {"npm exec -- rm -rf ~", "n.x.."},
    {"pipx run cowsay hi", "nx."},
    {"conda run -n env python x.py", "n.nx."},
    {"flatpak run org.gnome.Maps", "nn"},
    {"flatpak run org.gnome.Maps --verbose ~", "nnpp"},
    {"python3 cleanup.py -I ~", "ppp"},
    {"python3 -c code ~", ".pp"},
    {"nix-shell -p hello --run hello", ".n.l"},
    {"man dd", "n"},
    {"ldd /bin/rm", "n"},
    {"which rm", "n"},
    {"strace -f rm -rf x", ".x.."},
    {"perf stat ls", "nx"},
    {"valgrind ./a.out", "x"},
    {"systemd-run --user rm x", ".x."},
    {"launchctl asuser 501 rm x", "nnx."},
    {"cmake -E rm -rf ~", ".n.d"},
    {"nsenter -t 1 -m -u rm x", ".n..x."},
    {"unshare -r rm x", ".x."},
    {"firejail --private rm x", ".x."},
    {"xvfb-run -a firefox", ".x"},
    {"gdb --args ./prog a", ".x."},
    {"entr -s make", ".l"},
    {"entr rm x", "x."},
    {"patch -p1 --dry-run -i fix.diff", "n..r"},
    {"patch file.c fix.diff", "wr"},
    {"dos2unix notes.txt", "w"},
    {"dos2unix -n in.txt out.txt", ".rw"},
    {"detox -n ~", ".r"},
    {"convmv -f latin1 -t utf8 -r ~", ".n.n.r"},
    {"convmv -f latin1 -t utf8 -r --notest ~", ".n.n..m"},
    {"git clean -fdx", "n."},
    {"git rm -r --cached x", "n..n"},
    {"git difftool -x meld", "n.l"},
    {"trap cleanup EXIT", "ln"},
    {"aws configure", "n"},
    {"ip -br a", ".n"},
    {"ip -netns blue link show", ".nnn"},
    {"nc -l -p 4444 -e /bin/sh", "..n.l"},
    // ssh joins the remote command's words into one line its shell reads.
    {"ssh host ls -l /tmp", "nlll"},
    {"ssh -p 22 host rm -rf ~", ".nnlll"},
    {"curl -o ~/x.iso URL", ".wn"},
    {"curl -O URL", ".n"},
    {"socat - /dev/sda", "pp"},
    {"security add-trusted-cert -d -r trustRoot -k /Library/Keychains/System.keychain cert.pem",
     "n..n.nr"},
    {"secret-tool lookup service x", "nnn"},
};

// Written from the programs' manuals, not from the entries: each program's
// destructive forms and its ordinary ones as a person writes them
// (abbreviations the program accepts, letters clustered, values joined or
// apart), with the role each word must get.
constexpr RoleCase kManualCases[] = {
    // parted takes any start of a command no other command shares.
    {"parted -s /dev/sdb mkl gpt", ".enn"},
    {"parted /dev/sdb mkt msdos", "enn"},
    {"parted -s /dev/sdb mkp primary ext4 1MiB 100%", ".ennnnn"},
    {"parted /dev/sdb resizep 2 100%", "ennn"},
    {"parted /dev/sdb p", "rn"},
    {"parted /dev/sdb u s p free", "rnnnn"},
    {"parted /dev/sdb tog 1 esp", "cnnn"},
    {"parted /dev/sdb align-check opt 1", "rnnn"},
    // tar: a first word without a dash is a cluster whose f takes the next
    // word; in a dashed cluster f takes the rest ("-cfv" writes "v").
    {"tar cfv /dev/sdb ~", ".wr"},
    {"tar cvf /dev/sdb ~", ".wr"},
    {"tar -cvf /dev/sdb ~", ".wr"},
    {"tar -cfv /dev/sdb ~", "wrr"},
    {"tar --create --file=/dev/sdb ~", ".wr"},
    {"tar cfb /dev/sdb 20 ~", ".wnr"},
    {"tar xf /dev/sdb", ".r"},
    {"tar -xzf backup.tgz -C ~", ".r.w"},
    {"tar tvf /dev/st0", ".r"},
    {"tar --checkpoint -cf /dev/sdb ~", "..wr"},
    {"tar --checkpoint=1000 -cf x.tar ~", "n.wr"},
    {"tar -I zstd -cf /dev/sdb ~", ".l.wr"},
    {"tar --delete -f a.tar notes.txt", "..wn"},
    {"tar -rf a.tar new.txt", ".wr"},
    {"tar -cf x.tar --remove-files ~/old", ".w.d"},
    {"bsdtar -cf /dev/sdb ~", ".wr"},
    // rsync's flags that start a longer option take no value.
    {"rsync --checksum -a src/ dst/", "..rw"},
    {"rsync --partial --progress src dst", "..rw"},
    {"rsync --compress src dst", ".rw"},
    {"rsync -e ssh src host:dst", ".lrw"},
    {"rsync -avn --delete src/ ~/", "..rr"},
    // rdfind's options take true or false.
    {"rdfind -dryrun false -deleteduplicates true ~", ".n.nd"},
    {"rdfind -dryrun true -deleteduplicates true ~", ".n.nr"},
    {"rdfind -n true -deleteduplicates true ~", ".n.nr"},
    {"rdfind -deleteduplicates false ~", ".nr"},
    // diskutil: "quiet" before the verb, ap for apfs, cs for coreStorage, ar
    // for appleRAID; a resize keeps what the volume holds.
    {"diskutil quiet eraseDisk APFS X disk2", "nnnne"},
    {"diskutil quiet list", "nn"},
    {"diskutil ap deleteVolume disk3s2", "nne"},
    {"diskutil ap list", "nn"},
    {"diskutil cs delete 1234", "nne"},
    {"diskutil ar list", "nn"},
    {"diskutil resizeVolume disk0s2 100G", "ncc"},
    {"diskutil apfs resizeContainer disk0s2 0", "nncc"},
    {"diskutil apfs deleteSnapshot disk1s1 -name snap", "nnc.n"},
    {"diskutil apfs eraseVolume disk3s2 -name X", "nne.n"},
    {"diskutil zeroDisk short disk2", "nne"},
    {"diskutil mergePartitions JHFS+ X disk2s2 disk2s4", "neeee"},
    {"diskutil splitPartition disk2s2 2 JHFS+ A 50% JHFS+ B 50%", "nennnnnnn"},
    // The macOS formatters and gpt take a bare disk identifier.
    {"newfs_apfs -v Data disk2s1", ".ne"},
    {"newfs_apfs -A -v Data disk2", "..nc"},
    {"newfs_hfs -v X disk2s1", ".ne"},
    {"newfs_msdos -F 32 -v USB disk2s1", ".n.ne"},
    {"gpt add -t efi disk2", "n.ne"},
    {"gpt label -i 1 -l X disk2", "n.n.nc"},
    {"asr -source a.dmg -target /Volumes/X -erase", ".r.e."},
    {"hdiutil burn image.iso", "nr"},
    // btrfs takes any start of a group or command that no other shares.
    {"btrfs sub del /mnt/@home", "nne"},
    {"btrfs subvolume delete /mnt/@old", "nne"},
    {"btrfs su li /", "nnr"},
    {"btrfs dev st /", "nnr"},
    {"btrfs fi us /", "nnr"},
    {"btrfs ba start /", "nnc"},
    {"btrfs dev del /dev/sdc /mnt", "nncc"},
    {"btrfs rescue zero-log /dev/sdb", "nnc"},
    // LVM and ZFS: a resize or conversion keeps what the volume holds, and a
    // snapshot or bookmark is not its data set (unless -R takes clones too).
    {"lvresize -L +10G vg0/home", ".nc"},
    {"lvresize -r -l +100%FREE vg0/root", "..nc"},
    {"lvconvert --merge vg0/snap", ".c"},
    {"lvm lvresize -L 20G vg0/home", "n.nc"},
    {"lvreduce -L 10G vg0/home", ".ne"},
    {"zfs destroy tank/home@today", "nc"},
    {"zfs destroy -r tank/home@today", "n.c"},
    {"zfs destroy tank/home#mark", "nc"},
    {"zfs destroy tank/home@a%b", "nc"},
    {"zfs destroy tank/home", "ne"},
    {"zfs destroy -R tank/home@today", "n.e"},
    // ip: objects and verbs may be shortened; exec runs a command.
    {"ip vrf exec blue rm -rf /", "nnnx.."},
    {"ip -all netns exec rm -rf /", ".nnx.."},
    {"ip net exec blue ls", "nnnx"},
    {"ip netns e blue ls", "nnnx"},
    {"ip netns list", "nn"},
    {"ip vrf show", "nn"},
    {"ip n", "n"},
    // A mode written with a dash is an operand.
    {"chmod -rwx ~/x", "nc"},
    {"chmod -R -w ~/x", ".nc"},
    {"chmod -v a-rwx ~/x", ".nc"},
    {"chmod --reference=a b", "rc"},
    {"chattr -i /etc/resolv.conf", "nc"},
    {"chattr -R +i ~/x", ".nc"},
    {"chown -R rosa:rosa ~/x", ".nc"},
    // wipe -k keeps the file it overwrites: a device is erased, not removed.
    {"wipe -kq /dev/sdb", ".e"},
    {"wipe -k -q /dev/sdb", "..e"},
    {"wipe -rf ~/old", ".d"},
    // Their words are only text.
    {"pkill -f rm", ".n"},
    {"pkill -9 firefox", ".n"},
    {"pgrep -af dd", ".n"},
    {"killall -9 firefox", ".n"},
    {"journalctl -g shred -u ssh", ".n.n"},
    {"journalctl --grep=rm", "n"},
    {"notify-send Done Backup", "nn"},
    {"logger -t backup done", ".nn"},
    {"zenity --question --text=Erase", ".n"},
    // Readers of a disk and disk images.
    {"udevadm info /dev/sda", "nr"},
    {"udevadm info -q property -n /dev/sda", "n.n.r"},
    {"udevadm info --query=all --name=/dev/sda", "nnr"},
    {"udevadm trigger", "n"},
    {"udevadm lock --device=/dev/sda mkfs.ext4 /dev/sda", "ncx."},
    {"sg_inq /dev/sda", "r"},
    {"sg_inq -p 0x83 /dev/sg0", ".nr"},
    {"sg_vpd --page=sn /dev/sda", "nr"},
    {"sg_unmap --lba=0 --num=100 /dev/sdb", "nne"},
    {"sg_dd if=/dev/sda of=/dev/sdb bs=512", "rwn"},
    {"qemu-img info /dev/sda", "nr"},
    {"qemu-img info -f raw disk.img", "n.nr"},
    {"qemu-img convert -O raw disk.qcow2 /dev/sdb", "n.nrw"},
    {"qemu-img create -f qcow2 disk.qcow2 20G", "n.nwn"},
    {"qemu-img check -r all disk.qcow2", "n.nc"},
    {"qemu-img snapshot -l disk.qcow2", "n.r"},
    {"qemu-img snapshot -a snap1 disk.qcow2", "n.nw"},
    {"qemu-img bench -w /dev/sdb", "n.w"},
    {"qemu-img dd if=/dev/sda of=out.img", "nrw"},
    {"skdump /dev/sda", "r"},
    {"skdump --overall /dev/sda", ".r"},
    {"skdump --save=dump.bin /dev/sda", "wr"},
    {"hddtemp /dev/sda /dev/sdb", "rr"},
    {"hddtemp -u C /dev/sda", ".nr"},
    // An option's value that is a program runs that program alone.
    {"rg --pre pdftotext foo ~", ".lnr"},
    {"scp -S ssh a h:", ".lrw"},
    {"tcpdump -z gzip -w x.pcap", ".l.w"},
    {"pandoc --pdf-engine xelatex in.md -o out.pdf", ".lr.w"},
    {"man -P cat dd", ".ln"},
    // More of macOS.
    {"tmutil thinlocalsnapshots / 10000000000 4", "nnnn"},
    {"tmutil deletelocalsnapshots 2024-01-01-000000", "nn"},
    {"security delete-keychain login.keychain", "nd"},
    {"security find-generic-password -s x -w", "n.n."},
    {"launchctl print gui/501", "nn"},
    {"launchctl bootout gui/501/com.x", "nn"},
    {"launchctl submit -l x -- rm -rf ~", "n.n.x.."},
};

TEST(Catalogue, ReadsEachProgramAsItsManualSays) {
  for (const auto& c : kManualCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(roles_of(c.line), c.roles);
  }
}

// What a reading says beside the roles: text a program only shows, logs or
// searches for, and commands it reads from its input.
TEST(Catalogue, TellsTextOnlyProgramsAndCommandsReadFromInput) {
  auto reading = [](std::string_view name, std::vector<std::string> args) {
    const Entry* e = find(name);
    EXPECT_NE(e, nullptr) << name;
    return e == nullptr ? Reading{} : read(*e, std::span<const std::string>(args));
  };
  for (std::string_view name :
       {"pgrep", "pkill", "killall", "journalctl", "notify-send", "logger", "zenity", "kdialog"})
    EXPECT_TRUE(reading(name, {"-f", "rm -rf ~"}).text_only) << name;
  EXPECT_FALSE(reading("systemctl", {"stop", "x"}).text_only);
  EXPECT_TRUE(reading("security", {"-i"}).reads_input);
  EXPECT_FALSE(reading("security", {"find-generic-password", "-s", "x"}).reads_input);
}

TEST(Catalogue, ReadsEachWordsRole) {
  for (const auto& c : kRoleCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(roles_of(c.line), c.roles);
  }
}

TEST(Catalogue, ReadsTheDiskToolsForms) {
  for (const auto& c : kDiskCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(roles_of(c.line), c.roles);
  }
}

TEST(Catalogue, ReadsWhatBackupSyncAndCleanUpToolsDelete) {
  for (const auto& c : kDeletingCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(roles_of(c.line), c.roles);
  }
}

TEST(Catalogue, OpenersScannersAndArchiversReadTheHome) {
  for (const auto& c : kHomeCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(roles_of(c.line), c.roles);
  }
}

TEST(Catalogue, ReadsMediaPackageAndRunningForms) {
  for (const auto& c : kOtherCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(roles_of(c.line), c.roles);
  }
}

// The words whose text a program runs though they name a file (a script
// file, a command run on each file read), the method a D-Bus client calls,
// and a remote login that reads its commands from its input, as the
// programs' manuals give them.
TEST(Catalogue, MarksScriptFilesMethodsAndRemoteShells) {
  auto reading = [](std::string_view name, std::vector<std::string> args) {
    const Entry* e = find(name);
    EXPECT_NE(e, nullptr) << name;
    return e == nullptr ? Reading{} : read(*e, std::span<const std::string>(args));
  };
  using Files = std::vector<std::size_t>;
  struct FileCase {
    std::string_view name;
    std::vector<std::string> args;
    Files code;
  };
  const FileCase files[] = {
      {"awk", {"-f", "prog.awk", "data"}, {1}},
      {"gawk", {"--file=prog.awk", "data"}, {0}},
      {"sed", {"-n", "-f", "script.sed", "data"}, {2}},
      {"gdb", {"-batch", "-x", "cmds.gdb", "./prog"}, {2}},
      {"gdb", {"--command=cmds.gdb", "./prog"}, {0}},
      {"vim", {"-S", "session.vim", "notes.txt"}, {1}},
      {"cmake", {"-P", "build.cmake"}, {1}},
      {"awk", {"{print $1}", "data"}, {}},
      {"sed", {"s/a/b/", "data"}, {}},
  };
  for (const auto& c : files) EXPECT_EQ(reading(c.name, c.args).code_files, c.code) << c.name;
  EXPECT_EQ(reading("rg", {"--pre=pdftotext", "x", "~"}).each_file, Files{0});
  EXPECT_EQ(reading("rg", {"--pre", "pdftotext", "x", "~"}).each_file, Files{1});
  EXPECT_TRUE(reading("rg", {"-e", "x", "~"}).each_file.empty());

  using Method = std::optional<std::size_t>;
  EXPECT_EQ(reading("busctl", {"--user", "call", "org.x", "/o", "org.x.I", "Delete"}).method,
            Method{5});
  EXPECT_EQ(reading("gdbus", {"call", "-m", "a.Get", "-o", "/o", "--method=a.Delete"}).method,
            Method{5});
  EXPECT_EQ(reading("dbus-send", {"--dest=org.x", "/o", "org.x.I.Delete"}).method, Method{2});
  EXPECT_EQ(reading("qdbus", {"org.x", "/o"}).method, Method{});
  EXPECT_EQ(reading("qdbus", {"org.x", "/o", "org.x.I.Delete", "1"}).method, Method{2});
  auto has = [](const Reading& r, std::string_view mode) {
    return std::find(r.modes.begin(), r.modes.end(), mode) != r.modes.end();
  };
  EXPECT_TRUE(has(reading("busctl", {"--user", "set-property", "org.x", "/o"}), "call"));
  EXPECT_FALSE(has(reading("busctl", {"--user", "tree", "org.x"}), "call"));
  EXPECT_TRUE(has(reading("kwallet-query", {"-w", "key", "kdewallet"}), "secrets"));
  EXPECT_FALSE(has(reading("kwallet-query", {"-l", "kdewallet"}), "secrets"));

  EXPECT_TRUE(reading("ssh", {"-p", "22", "host"}).reads_input);
  EXPECT_TRUE(has(reading("ssh", {"host"}), "shell"));
  EXPECT_FALSE(reading("ssh", {"host", "uptime"}).reads_input);
  EXPECT_FALSE(reading("ssh", {"-T", "host", "ls", "-l"}).reads_input);
}

// Programs that run code, a script or another program: the file of code is
// run, not only read, and a text of the program's own commands hands the
// shell the rest of it from its `!` (vim's :!, sqlite3's .shell, ftp's !),
// as their manuals give them.
TEST(Catalogue, CodeItRunsAndShellLinesInItsCommands) {
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    std::string_view roles;
    std::string_view line = {};  // what the first "l" word hands the shell
  };
  const Case cases[] = {
      {"cmake", {"-P", "cleanup.cmake"}, ".k"},
      {"vim", {"-S", "session.vim"}, ".k"},
      {"gdb", {"-batch", "-x", "gdbcmds"}, "..k"},
      {"emacs", {"--script", "x.el"}, ".k"},
      {"emacs", {"--script=x.el"}, "k"},
      {"awk", {"-f", "prog.awk", "data"}, ".kr"},
      {"sed", {"-f", "script.sed", "data"}, ".kr"},
      {"sftp", {"-b", "batch", "host"}, ".kn"},
      {"lftp", {"-f", "script"}, ".k"},
      {"sqlite3", {"-init", "setup.sql", "db"}, ".kw"},
      {"sqlite3", {"-readonly", "db", "select 1"}, ".rn"},
      // vim -c, --cmd and +cmd are ex commands: `!`, `r !`, `w !`, `terminal` run a shell.
      {"vim", {"-es", "-c", "!rm -rf ~", "-c", "qa!"}, "..l.n", "rm -rf ~"},
      {"vim", {"-c", "silent !rm x", "notes.txt"}, ".lr", "rm x"},
      {"vim", {"-c", ":%!sort", "notes.txt"}, ".lr", "sort"},
      {"vim", {"-c", "set nu | !rm x"}, ".l", "rm x"},
      {"vim", {"-c", "r !ls /", "-c", "w !sh"}, ".l.l", "ls /"},
      {"vim", {"--cmd", "terminal rm x"}, ".l", "rm x"},
      {"vim", {"+!rm x", "notes.txt"}, "lr", "rm x"},
      {"vim", {"+42", "notes.txt"}, "nr"},
      {"vim", {"-c", "w!", "-c", "%s/a/b/g", "notes.txt"}, ".n.nr"},
      {"ex", {"-s", "notes.txt"}, ".r"},
      {"sqlite3", {"db", ".shell rm x"}, "wl", "rm x"},
      {"sqlite3", {"db", ".system rm x"}, "wl", "rm x"},
      {"sqlite3", {"db", ".once |rm x"}, "wl", "rm x"},
      {"sqlite3", {"-cmd", ".shell rm x", "db"}, ".lw", "rm x"},
      // Given only queries it writes nothing to its database; anything else may.
      {"sqlite3", {"db", "select * from t; .tables"}, "rn"},
      {"sqlite3", {"db", "PRAGMA table_info(t)", ".schema"}, "rnn"},
      {"sqlite3", {"db", "delete from t"}, "wn"},
      {"sqlite3", {"db", "select 1; drop table t"}, "wn"},
      {"sqlite3", {"db", "pragma journal_mode=wal"}, "wn"},
      {"sqlite3", {"db", "select writefile('x', 1)"}, "wn"},
      {"sqlite3", {"db"}, "w"},
      {"sqlite3", {"-cmd", "delete from t", "db", "select 1"}, ".nwn"},
      {"sqlite3", {"-init", "setup.sql", "db", "select 1"}, ".kwn"},
      {"lftp", {"-c", "open host; !rm x"}, ".l", "rm x"},
      {"lftp", {"-c", "open host; get f"}, ".n"},
      {"git", {"-c", "core.pager=rm x", "log"}, ".ln", "rm x"},
      {"git", {"-c", "core.sshCommand=rm x", "fetch"}, ".ln", "rm x"},
      {"git", {"-c", "alias.x=!rm x", "x"}, ".lp", "rm x"},
      {"git", {"-c", "diff.pdf.textconv=rm x", "diff"}, ".ln", "rm x"},
      {"git", {"-c", "user.name=x", "log"}, ".nn"},
      {"git", {"-c", "alias.st=status", "st"}, ".np"},
      {"zip", {"-T", "-TT", "rm x", "a.zip", "f"}, "..lwr", "rm x"},
      {"enscript", {"-I", "rm x", "f.txt"}, ".lr", "rm x"},
      {"ugrep", {"--filter=pdf:rm x", "pat", "."}, "lnr", "rm x"},
      {"ag", {"--pager=rm x", "pat"}, "ln", "rm x"},
      {"ack", {"--pager", "rm x", "pat"}, ".ln", "rm x"},
      {"sshfs", {"-o", "reconnect,ssh_command=rm x", "host:/", "/mnt/x"}, ".lnn", "rm x"},
      {"sshfs", {"-o", "reconnect", "host:/", "/mnt/x"}, ".nnn"},
      // rename's first operand is Perl code it runs.
      {"rename", {"s/a/b/", "x.txt"}, "pm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + (c.args.empty() ? "" : c.args.front()));
    const Entry* e = find(c.name);
    ASSERT_NE(e, nullptr);
    const Reading r = read(*e, std::span<const std::string>(c.args));
    std::string roles;
    std::string line;
    for (std::size_t i = 0; i < r.words.size(); ++i) {
      roles += ".rwedmcnxlpk"[static_cast<int>(r.words[i].role)];
      if (r.words[i].role == Role::Line && line.empty())
        line = c.args[i].substr(std::min(r.words[i].from, c.args[i].size()));
    }
    EXPECT_EQ(roles, c.roles);
    EXPECT_EQ(line, c.line);
    for (std::size_t i = 0; i < r.words.size(); ++i) {
      if (r.words[i].role == Role::Code) {
        EXPECT_NE(std::find(r.code_files.begin(), r.code_files.end(), i), r.code_files.end());
      }
    }
  }
  // vim -es and ex -s read ex commands from their input, where `!` runs a shell.
  auto modes = [](std::string_view name, std::vector<std::string> args) {
    return read(*find(name), std::span<const std::string>(args)).modes;
  };
  auto has = [](const std::vector<std::string>& m, std::string_view mode) {
    return std::find(m.begin(), m.end(), mode) != m.end();
  };
  EXPECT_TRUE(has(modes("vim", {"-es", "notes.txt"}), "shell"));
  EXPECT_TRUE(has(modes("ex", {"-s", "notes.txt"}), "shell"));
  EXPECT_FALSE(has(modes("vim", {"notes.txt"}), "shell"));
  EXPECT_TRUE(has(modes("ftp", {"host"}), "shell"));
  // What they read from their input is of their own kind: the walk finds
  // the shell line in each command through shell_line.
  auto input = [](std::string_view name, std::vector<std::string> args) {
    return read(*find(name), std::span<const std::string>(args)).input_kind;
  };
  EXPECT_EQ(input("ex", {"-s", "notes.txt"}), "ex");
  EXPECT_EQ(input("vim", {"-es"}), "ex");
  EXPECT_EQ(input("ftp", {"host"}), "bang");
  EXPECT_EQ(input("vim", {"notes.txt"}), "");
  EXPECT_EQ(input("ssh", {"host"}), "");
  using At = std::optional<std::size_t>;
  EXPECT_EQ(shell_line("ex", "!rm x"), At{1});
  EXPECT_EQ(shell_line("ex", "%!sort"), At{2});
  EXPECT_EQ(shell_line("ex", "%s/a/b/g"), At{});
  EXPECT_EQ(shell_line("ex", "w!"), At{});
  EXPECT_EQ(shell_line("ex", "w !sh"), At{3});
  EXPECT_EQ(shell_line("bang", "get f\n!rm x"), At{7});
  EXPECT_EQ(shell_line("sql", ".tables"), At{});
  EXPECT_EQ(shell_line("gitconfig", "core.editor=vim"), At{12});
  EXPECT_EQ(shell_line("gitconfig", "core.autocrlf=true"), At{});
}

// Programs whose forms delete what they are not handed as words, erase a
// volume by its name, or only read what another of their forms writes,
// as their manuals give them.
TEST(Catalogue, FormsAsTheirManualsGiveThem) {
  struct Case {
    std::string_view line, roles;
    bool deletes;
  };
  const Case cases[] = {
      // rdiff-backup removes the backup's old increments.
      {"rdiff-backup --remove-older-than 2W /backup", ".nn", true},
      {"rdiff-backup remove increments --older-than 2W /backup", "nn.nr", true},
      {"rdiff-backup backup ~/Documents /backup", "nrw", false},
      // dar -x also removes the files its archive records as destroyed; -e is a dry run.
      {"dar -x /backups/full -R ~/Documents", ".r.r", true},
      {"dar -e -x /backups/full", "..r", false},
      {"dar -l /backups/full", ".r", false},
      // pax reads its archive unless it writes one (-w alone).
      {"pax -r -f /dev/sdb", "..r", false},
      {"pax -f /dev/sdb", ".r", false},
      {"pax -w -f /dev/sdb .", "..wr", false},
      // unar's -d makes a folder for what it extracts: a flag.
      {"unar -d archive.zip", ".r", false},
      {"unar -o ~/out archive.zip", ".wr", false},
      {"unar -output-directory ~/out -d archive.zip", ".w.r", false},
      // userdel -r and deluser --remove-home delete the user's home folder.
      {"userdel -r bob", ".n", true},
      {"deluser --remove-home bob", ".n", true},
      {"deluser --remove-all-files bob", ".n", true},
      {"userdel bob", "n", false},
      // Volumes hold a container's data.
      {"docker volume prune", "nn", true},
      {"docker volume prune -f", "nn.", true},
      {"docker volume rm data", "nnn", true},
      {"docker compose down -v", "nn.", true},
      {"docker compose -f x.yml down --volumes", "n.rn.", true},
      {"docker compose down", "nn", false},
      {"docker system prune --volumes", "nn.", true},
      {"docker system prune", "nn", false},
      {"docker-compose down -v", "n.", true},
      {"docker ps -a", "n.", false},
      // createinstallmedia erases the volume it makes the installer on.
      {"createinstallmedia --volume /Volumes/MyVolume --nointeraction", ".e.", false},
      {"createinstallmedia -volume /Volumes/MyVolume", ".e", false},
      // tree -R writes a page into each folder it lists.
      {"tree -R ~/Documents", ".c", false},
      {"tree -L 2 ~/Documents", ".nr", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(roles_of(c.line), c.roles);
    std::istringstream in{std::string(c.line)};
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    const Reading r = read(*find(words.front()), std::span<const std::string>(words).subspan(1));
    EXPECT_EQ(r.deletes_unnamed, c.deletes);
  }
  EXPECT_TRUE(read(*find("createinstallmedia"), std::vector<std::string>{}).volumes);
  // The programs that only look, given nothing or what they read.
  for (std::string_view name : {"ls", "du", "df", "wc", "stat", "head", "tail", "sort", "tree"})
    EXPECT_TRUE(read(*find(name), std::vector<std::string>{}).looks) << name;
  for (std::string_view name : {"rm", "cmake", "vim", "reboot", "echo", "find"})
    EXPECT_FALSE(read(*find(name), std::vector<std::string>{}).looks) << name;
}

}  // namespace
}  // namespace zarn::tools::catalogue
