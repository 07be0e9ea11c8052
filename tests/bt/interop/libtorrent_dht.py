import libtorrent as lt, sys, time, os
d, port, boot, secs = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
s = lt.session({'listen_interfaces': '127.0.0.2:%d' % port, 'outgoing_interfaces': '127.0.0.2',
                'enable_dht': True, 'dht_bootstrap_nodes': boot, 'enable_lsd': False, 'enable_upnp': False,
                'enable_natpmp': False, 'dht_restrict_routing_ips': False, 'dht_restrict_search_ips': False,
                'dht_ignore_dark_internet': False, 'enable_incoming_utp': False, 'enable_outgoing_utp': False,
                'alert_mask': lt.alert.category_t.dht_notification})
ti = lt.torrent_info(os.path.join(d, 'lt.torrent'))
h = s.add_torrent({'ti': ti, 'save_path': os.path.join(d, 'seed')})
end = time.time() + secs
while time.time() < end:
    s.wait_for_alert(500)
    for a in s.pop_alerts():
        print(type(a).__name__, a.message()); sys.stdout.flush()
    if time.time() % 5 < 0.5: h.force_dht_announce()
