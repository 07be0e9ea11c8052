# A libtorrent seed on 127.0.0.2 (no DHT, LPD, UPnP, NAT-PMP or uTP) with one
# more peer on 127.0.0.5 that stays connected, so that the seed's ut_pex
# messages name it. Arguments: torrent file, data folder, seed port, seconds.
import libtorrent as lt, socket, struct, sys, time

torrent, folder, port, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
s = lt.session({'listen_interfaces': '127.0.0.2:%d' % port, 'enable_dht': False, 'enable_lsd': False,
                'enable_upnp': False, 'enable_natpmp': False, 'enable_incoming_utp': False,
                'enable_outgoing_utp': False})
ti = lt.torrent_info(torrent)
h = s.add_torrent({'ti': ti, 'save_path': folder})
end = time.time() + 30
while not h.status().is_seeding and time.time() < end:
    time.sleep(0.1)
other = socket.socket()
other.bind(('127.0.0.5', 0))
other.connect(('127.0.0.2', port))
other.send(b'\x13BitTorrent protocol' + b'\0\0\0\0\0\x10\0\x01' + ti.info_hash().to_bytes() + b'-XX0001-127.0.0.5xxx')
ext = b'd1:md6:ut_pexi1ee1:pi7005ee'
other.send(struct.pack('>IBB', len(ext) + 2, 20, 0) + ext)
print('ready', flush=True)
other.settimeout(1)
end = time.time() + seconds
while time.time() < end:
    try:
        if not other.recv(65536):
            break
    except socket.timeout:
        other.send(b'\0\0\0\0')
